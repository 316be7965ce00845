# Script tests of the payload decoder: the test-stream builder against
# Python's lzma and the xz-unpack host tool.

add_test(NAME xz_gen_selftest COMMAND ${KOVRA_PYTHON} ${TOP}/tests/xz/xzgen_selftest.py)
set_tests_properties(xz_gen_selftest PROPERTIES TIMEOUT 120)

if(TARGET xz-unpack)
  add_test(NAME xz_unpack_tool COMMAND ${KOVRA_PYTHON} ${TOP}/tests/xz/xz_unpack_tool_test.py $<TARGET_FILE:xz-unpack>)
  set_tests_properties(xz_unpack_tool PROPERTIES TIMEOUT 300)
endif()
