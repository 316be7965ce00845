# 32-bit host build (configured with cmake/host32-toolchain.cmake into build/host32
# by scripts/build): the image's portable code for i386 and the UEFI stub's
# host tests, tests/uefi/*_test.cpp, each linked with the simulated firmware.
# The build/host ctest run includes this tree's tests (tests/uefi/host.cmake),
# so scripts/test stays one ctest run.

find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()

file(GLOB KOVRA_HOST_SOURCES CONFIGURE_DEPENDS
  ${TOP}/runtime/*.cpp ${TOP}/xz/*.cpp ${TOP}/boot/*.cpp ${TOP}/uefi/*.cpp)

add_library(kovra_host32 STATIC ${KOVRA_HOST_SOURCES} ${TOP}/include/boot_types.h)
set_target_properties(kovra_host32 PROPERTIES LINKER_LANGUAGE CXX)
target_include_directories(kovra_host32 PUBLIC ${TOP}/include)
target_compile_definitions(kovra_host32 PUBLIC KOVRA_HOST=1 KOVRA_HOST32=1 KOVRA_HAVE_FDT=1)
target_compile_options(kovra_host32 PRIVATE -Wall -Wextra -fno-builtin)
# The i386 device-tree library is unpacked by scripts/setup (libfdt-dev can
# be installed for one architecture only, and build/host needs amd64's).
set(FDT_I386 ${TOP}/third_party/libfdt-i386)
target_include_directories(kovra_host32 PUBLIC ${FDT_I386}/include)
target_link_libraries(kovra_host32 PUBLIC ${FDT_I386}/lib/libfdt.a)

# Simulated firmware and test doubles shared by the stub's tests.
file(GLOB KOVRA_UEFI_SUPPORT CONFIGURE_DEPENDS ${TOP}/tests/uefi/*.cpp)
list(FILTER KOVRA_UEFI_SUPPORT EXCLUDE REGEX "_test\\.cpp$")
# An object library: every test links all of it, so the test doubles it
# defines for the stub's outside callees (the hand-off entry) are always there.
add_library(kovra_uefi_sim OBJECT ${KOVRA_UEFI_SUPPORT})
target_link_libraries(kovra_uefi_sim PUBLIC kovra_host32 GTest::gtest)
target_compile_options(kovra_uefi_sim PRIVATE -Wall -Wextra)

file(GLOB KOVRA_UEFI_TESTS CONFIGURE_DEPENDS ${TOP}/tests/uefi/*_test.cpp)
foreach(src ${KOVRA_UEFI_TESTS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE kovra_uefi_sim GTest::gtest_main)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  gtest_discover_tests(${name} TEST_PREFIX "host32." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endforeach()
