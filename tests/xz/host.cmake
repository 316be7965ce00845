# Script tests of the payload decoder: the test-stream builder against
# Python's lzma and the xz-unpack host tool.

add_test(NAME xz_gen_selftest COMMAND ${KOVRA_PYTHON} ${TOP}/tests/xz/xzgen_selftest.py)
set_tests_properties(xz_gen_selftest PROPERTIES TIMEOUT 120)

if(TARGET xz-unpack)
  add_test(NAME xz_unpack_tool COMMAND ${KOVRA_PYTHON} ${TOP}/tests/xz/xz_unpack_tool_test.py $<TARGET_FILE:xz-unpack>)
  set_tests_properties(xz_unpack_tool PROPERTIES TIMEOUT 300)
endif()

# The decoder suites again, against the decoder built in its target forms
# (aligned words only, one CRC chain, bits as selects), as the target runs it.
file(GLOB XZ_TARGET_FORMS_SOURCES CONFIGURE_DEPENDS ${TOP}/xz/*.cpp ${TOP}/runtime/*.cpp)
add_library(kovra_xz_target_forms STATIC ${XZ_TARGET_FORMS_SOURCES})
target_include_directories(kovra_xz_target_forms PUBLIC ${TOP}/include)
target_compile_definitions(kovra_xz_target_forms PUBLIC KOVRA_HOST=1 KOVRA_XZ_TARGET_FORMS=1)
target_compile_options(kovra_xz_target_forms PRIVATE -Wall -Wextra -fno-builtin)
foreach(name xz_lzma2_test xz_stream_test xz_smoke_test)
  add_executable(${name}_target_forms ${TOP}/tests/unit/${name}.cpp)
  target_link_libraries(${name}_target_forms PRIVATE kovra_xz_target_forms GTest::gtest_main)
  target_compile_definitions(${name}_target_forms PRIVATE KOVRA_TOP="${TOP}" KOVRA_TARGET_DIR="${KOVRA_TARGET_DIR}"
    KOVRA_PYTHON="${KOVRA_PYTHON}")
  gtest_discover_tests(${name}_target_forms TEST_PREFIX target_forms. DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endforeach()
