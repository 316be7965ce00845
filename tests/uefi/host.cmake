# The UEFI stub's host tests are built in the 32-bit host build (build/host32,
# cmake/host32.cmake). This build's ctest run includes that tree's tests, so
# scripts/test stays one ctest run; a missing host32 build is a failing test.
set(KOVRA_HOST32_DIR ${TOP}/build/host32 CACHE PATH "32-bit host build directory (UEFI stub tests)")
set(KOVRA_HOST32_INCLUDE ${CMAKE_BINARY_DIR}/host32_tests.cmake)
file(WRITE ${KOVRA_HOST32_INCLUDE}
  "if(EXISTS \"${KOVRA_HOST32_DIR}/CTestTestfile.cmake\")\n"
  "  include(\"${KOVRA_HOST32_DIR}/CTestTestfile.cmake\")\n"
  "else()\n"
  "  add_test(host32.build_missing /bin/false)\n"
  "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${KOVRA_HOST32_INCLUDE})
