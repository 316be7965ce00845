# The 32-bit x86 host build (build/host32): the UEFI stub's host tests run
# here so the firmware tables, addresses and 32-bit wraps have the target's
# widths. Not a cross build: CMAKE_SYSTEM_NAME stays unset.
set(KOVRA_HOST32 ON CACHE BOOL "32-bit host build" FORCE)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_ASM_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
# The i386 multiarch directory, as the compiler names it.
execute_process(COMMAND gcc -m32 -print-multiarch OUTPUT_VARIABLE KOVRA_HOST32_MULTIARCH
  OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CMAKE_LIBRARY_ARCHITECTURE ${KOVRA_HOST32_MULTIARCH})
set(CMAKE_SYSTEM_PROCESSOR i686)
