# Target build: one static library of the image's code for each architecture
# the plain road offers. The image itself is linked by tools/mkimage.

set(KOVRA_ARCHES armv7-a armv5te armv4)
set(FDT_ARMEL ${TOP}/third_party/libfdt-armel)

file(GLOB KOVRA_IMAGE_SOURCES CONFIGURE_DEPENDS
  ${TOP}/runtime/*.cpp ${TOP}/runtime/*.S
  ${TOP}/xz/*.cpp ${TOP}/xz/*.S
  ${TOP}/boot/*.cpp ${TOP}/boot/*.S
  ${TOP}/uefi/*.cpp ${TOP}/uefi/*.S)

# Flags shared by every piece of image code (also used by the test kernel).
set(KOVRA_TARGET_COMMON_FLAGS
  -marm -mfloat-abi=soft -mno-unaligned-access
  -ffreestanding -fno-builtin -fno-tree-loop-distribute-patterns
  -fpic -fvisibility=hidden -fno-short-enums
  -fno-unwind-tables -fno-asynchronous-unwind-tables
  -fno-stack-protector -fno-common -ffunction-sections -fdata-sections
  -O2 -g -Wall -Wextra)
set(KOVRA_TARGET_CXX_FLAGS
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit -nostdinc++)

# The UEFI stub runs once and briefly: built for size (the later -Os wins
# over the common -O2).
file(GLOB KOVRA_STUB_SOURCES CONFIGURE_DEPENDS ${TOP}/uefi/*.cpp)
set_source_files_properties(${KOVRA_STUB_SOURCES} PROPERTIES COMPILE_OPTIONS -Os)

execute_process(COMMAND ${CMAKE_C_COMPILER} -marm -print-libgcc-file-name
  OUTPUT_VARIABLE KOVRA_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)

if(NOT KOVRA_IMAGE_SOURCES)
  set(KOVRA_ARCHES)
endif()
foreach(arch ${KOVRA_ARCHES})
  set(lib kovra-${arch})
  add_library(${lib} STATIC ${KOVRA_IMAGE_SOURCES})
  if(arch STREQUAL "armv4")
    set(have_fdt 0)
  else()
    set(have_fdt 1)
  endif()
  target_compile_definitions(${lib} PRIVATE KOVRA_TARGET=1 KOVRA_HAVE_FDT=${have_fdt}
)
  string(REPLACE "-" "_" archdef ${arch})
  target_compile_definitions(${lib} PRIVATE KOVRA_ARCH_${archdef}=1)
  target_include_directories(${lib} PRIVATE ${TOP}/include ${TOP}/include/fdt ${FDT_ARMEL}/include)
  target_compile_options(${lib} PRIVATE -march=${arch} ${KOVRA_TARGET_COMMON_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${KOVRA_TARGET_CXX_FLAGS}>)
endforeach()

# Everything mkimage needs to know about this build.
file(WRITE ${CMAKE_BINARY_DIR}/kovra-target.env
  "KOVRA_LIBGCC=${KOVRA_LIBGCC}\nKOVRA_LIBFDT=${FDT_ARMEL}/lib/libfdt.a\nKOVRA_LIBDIR=${CMAKE_BINARY_DIR}\nKOVRA_TOP=${TOP}\n")

# Further target pieces (the test kernel, ...) add themselves here.
file(GLOB KOVRA_TARGET_EXTRA CONFIGURE_DEPENDS ${TOP}/tests/*/target.cmake)
foreach(f ${KOVRA_TARGET_EXTRA})
  include(${f})
endforeach()
