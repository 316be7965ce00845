# Script tests of the payload decoder: the test-stream builder against
# Python's lzma, the xz-unpack host tool, and the checks on the image
# libraries of the target build.

add_test(NAME xz_gen_selftest COMMAND ${KOVRA_PYTHON} ${TOP}/tests/xz/xzgen_selftest.py)
set_tests_properties(xz_gen_selftest PROPERTIES TIMEOUT 120)

if(TARGET xz-unpack)
  add_test(NAME xz_unpack_tool COMMAND ${KOVRA_PYTHON} ${TOP}/tests/xz/xz_unpack_tool_test.py $<TARGET_FILE:xz-unpack>)
  set_tests_properties(xz_unpack_tool PROPERTIES TIMEOUT 300)
endif()

add_test(NAME xz_target_libs COMMAND ${KOVRA_PYTHON} ${TOP}/tests/xz/check_target_libs.py ${KOVRA_TARGET_DIR} ${TOP})
set_tests_properties(xz_target_libs PROPERTIES TIMEOUT 120)
