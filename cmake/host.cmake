# Host build: the portable code of the image compiled for x86-64, its unit
# tests (GoogleTest/CTest), host tools and the emulator-driven tests.

find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()

set(KOVRA_TARGET_DIR ${TOP}/build/target CACHE PATH "target build directory (for emulator tests)")
set(KOVRA_PYTHON /usr/bin/python3)

file(GLOB KOVRA_HOST_SOURCES CONFIGURE_DEPENDS
  ${TOP}/runtime/*.cpp ${TOP}/xz/*.cpp ${TOP}/boot/*.cpp ${TOP}/uefi/*.cpp)

add_library(kovra_host STATIC ${KOVRA_HOST_SOURCES} ${TOP}/include/boot_types.h)
set_target_properties(kovra_host PROPERTIES LINKER_LANGUAGE CXX)
target_include_directories(kovra_host PUBLIC ${TOP}/include)
target_compile_definitions(kovra_host PUBLIC KOVRA_HOST=1 KOVRA_HAVE_FDT=1)
target_compile_options(kovra_host PRIVATE -Wall -Wextra -fno-builtin)
target_link_libraries(kovra_host PUBLIC fdt)

# One GoogleTest executable per file in tests/unit.
file(GLOB KOVRA_UNIT_TESTS CONFIGURE_DEPENDS ${TOP}/tests/unit/*.cpp)
foreach(src ${KOVRA_UNIT_TESTS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE kovra_host GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KOVRA_TOP="${TOP}" KOVRA_TARGET_DIR="${KOVRA_TARGET_DIR}"
    KOVRA_PYTHON="${KOVRA_PYTHON}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endforeach()

# Host tools: tools/NAME.cpp becomes build/host/NAME.
file(GLOB KOVRA_HOST_TOOLS CONFIGURE_DEPENDS ${TOP}/tools/*.cpp)
foreach(src ${KOVRA_HOST_TOOLS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE kovra_host)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endforeach()

# Further host pieces (emulator tests, fuzzers, ...) add themselves here.
file(GLOB KOVRA_HOST_EXTRA CONFIGURE_DEPENDS ${TOP}/tests/*/host.cmake)
foreach(f ${KOVRA_HOST_EXTRA})
  include(${f})
endforeach()
