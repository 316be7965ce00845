# Script tests of the payload decoder: the test-stream builder against
# Python's lzma and the xz-unpack host tool.

add_test(NAME xz_gen_selftest COMMAND ${KOVRA_PYTHON} ${TOP}/tests/xz/xzgen_selftest.py)
set_tests_properties(xz_gen_selftest PROPERTIES TIMEOUT 120)

if(TARGET xz-unpack)
  add_test(NAME xz_unpack_tool COMMAND ${KOVRA_PYTHON} ${TOP}/tests/xz/xz_unpack_tool_test.py $<TARGET_FILE:xz-unpack>)
  set_tests_properties(xz_unpack_tool PROPERTIES TIMEOUT 300)
endif()

# The decoder suites again, against the decoder built in the forms of cores
# without unaligned access (aligned words only, one CRC chain), as the
# target runs it.
file(GLOB XZ_STRICT_SOURCES CONFIGURE_DEPENDS ${TOP}/xz/*.cpp ${TOP}/runtime/*.cpp)
add_library(kovra_xz_strict STATIC ${XZ_STRICT_SOURCES})
target_include_directories(kovra_xz_strict PUBLIC ${TOP}/include)
target_compile_definitions(kovra_xz_strict PUBLIC KOVRA_HOST=1 KOVRA_XZ_STRICT_ALIGNMENT=1)
target_compile_options(kovra_xz_strict PRIVATE -Wall -Wextra -fno-builtin)
foreach(name xz_lzma2_test xz_stream_test xz_smoke_test)
  add_executable(${name}_strict ${TOP}/tests/unit/${name}.cpp)
  target_link_libraries(${name}_strict PRIVATE kovra_xz_strict GTest::gtest_main)
  target_compile_definitions(${name}_strict PRIVATE KOVRA_TOP="${TOP}" KOVRA_TARGET_DIR="${KOVRA_TARGET_DIR}"
    KOVRA_PYTHON="${KOVRA_PYTHON}")
  gtest_discover_tests(${name}_strict TEST_PREFIX strict_alignment. DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endforeach()
