# libFuzzer runs, built with clang straight from the sources (ASan + UBSan),
# on seed corpora generated at test time: boot_unpack_xz for 60 s (failing
# inputs land in build/host/xz_fuzz_run), dt_pick_memory_start with the host
# device-tree library for 30 s (build/host/dt_fuzz_run).

find_program(KOVRA_CLANGXX NAMES clang++ clang++-14)
if(NOT KOVRA_CLANGXX)
  message(WARNING "clang++ not found: the fuzzers are not built")
  return()
endif()

file(GLOB XZ_FUZZ_SOURCES CONFIGURE_DEPENDS ${TOP}/xz/*.cpp ${TOP}/runtime/*.cpp)
file(GLOB XZ_FUZZ_HEADERS CONFIGURE_DEPENDS ${TOP}/xz/*.h ${TOP}/include/*.h)
set(XZ_FUZZ_BIN ${CMAKE_BINARY_DIR}/xz-fuzz)
set(XZ_FUZZ_DIR ${CMAKE_BINARY_DIR}/xz_fuzz_run)

add_custom_command(OUTPUT ${XZ_FUZZ_BIN}
  COMMAND ${KOVRA_CLANGXX} -std=c++20 -O1 -g -fno-omit-frame-pointer
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
          -DKOVRA_HOST=1 -I${TOP}/include -I${TOP}/xz
          ${TOP}/tests/fuzz/xz_fuzz.cpp ${XZ_FUZZ_SOURCES} -o ${XZ_FUZZ_BIN}
  DEPENDS ${TOP}/tests/fuzz/xz_fuzz.cpp ${XZ_FUZZ_SOURCES} ${XZ_FUZZ_HEADERS}
  COMMENT "Building the decoder fuzzer"
  VERBATIM)
add_custom_target(xz_fuzzer ALL DEPENDS ${XZ_FUZZ_BIN})

add_test(NAME xz_fuzz
  COMMAND ${KOVRA_PYTHON} ${TOP}/tests/fuzz/run_fuzz.py ${XZ_FUZZ_BIN} ${XZ_FUZZ_DIR} 60)
set_tests_properties(xz_fuzz PROPERTIES TIMEOUT 240)

file(GLOB DT_FUZZ_HEADERS CONFIGURE_DEPENDS ${TOP}/include/*.h ${TOP}/tests/fuzz/*.h)
file(GLOB DT_FUZZ_RUNTIME CONFIGURE_DEPENDS ${TOP}/runtime/*.cpp)
set(DT_FUZZ_BIN ${CMAKE_BINARY_DIR}/dt-fuzz)
set(DT_FUZZ_DIR ${CMAKE_BINARY_DIR}/dt_fuzz_run)
separate_arguments(DT_FUZZ_LINK_FLAGS UNIX_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")

add_custom_command(OUTPUT ${DT_FUZZ_BIN}
  COMMAND ${KOVRA_CLANGXX} -std=c++20 -O1 -g -fno-omit-frame-pointer
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
          -DKOVRA_HOST=1 -DKOVRA_HAVE_FDT=1 -I${TOP}/include
          ${TOP}/tests/fuzz/dt_fuzz.cpp ${TOP}/boot/dt_pick.cpp ${DT_FUZZ_RUNTIME}
          ${DT_FUZZ_LINK_FLAGS} -lfdt -o ${DT_FUZZ_BIN}
  DEPENDS ${TOP}/tests/fuzz/dt_fuzz.cpp ${TOP}/boot/dt_pick.cpp ${DT_FUZZ_RUNTIME} ${DT_FUZZ_HEADERS}
  COMMENT "Building the memory-picker fuzzer"
  VERBATIM)
add_custom_target(dt_fuzzer ALL DEPENDS ${DT_FUZZ_BIN})

add_test(NAME dt_fuzz
  COMMAND ${KOVRA_PYTHON} ${TOP}/tests/fuzz/run_fuzz.py ${DT_FUZZ_BIN} ${DT_FUZZ_DIR} 30 --seeds dt)
set_tests_properties(dt_fuzz PROPERTIES TIMEOUT 180)

# The UEFI stub's fuzzers: the command line, the event-log copy, file
# loading and the graphics setup, each over the simulated firmware of
# tests/uefi, built for i386 like the stub's host tests (32-bit addresses),
# run for 25 s each (failing inputs in build/host/<name>_fuzz_run).
set(STUB_FUZZ_COMMON
  ${TOP}/uefi/cmdline.cpp ${TOP}/uefi/console.cpp ${TOP}/uefi/graphics.cpp ${TOP}/uefi/measured_boot.cpp
  ${TOP}/uefi/memory.cpp ${TOP}/uefi/stub_globals.cpp
  ${TOP}/tests/uefi/sim_firmware.cpp ${TOP}/tests/uefi/sim_image.cpp)
file(GLOB STUB_FUZZ_RUNTIME CONFIGURE_DEPENDS ${TOP}/runtime/*.cpp)
file(GLOB STUB_FUZZ_HEADERS CONFIGURE_DEPENDS ${TOP}/include/*.h ${TOP}/include/uefi/*.h ${TOP}/tests/uefi/sim_*.h
  ${TOP}/tests/fuzz/fuzz_input.h)
set(STUB_FUZZ_EXTRA_cmdline ${TOP}/tests/uefi/sim_tcg2.cpp)
set(STUB_FUZZ_EXTRA_eventlog ${TOP}/tests/uefi/sim_tcg2.cpp)
set(STUB_FUZZ_EXTRA_files ${TOP}/uefi/file_loading.cpp ${TOP}/tests/uefi/sim_files.cpp ${TOP}/tests/uefi/sim_tcg2.cpp)
set(STUB_FUZZ_EXTRA_graphics ${TOP}/tests/uefi/sim_graphics.cpp)
foreach(kind cmdline eventlog files graphics)
  set(bin ${CMAKE_BINARY_DIR}/${kind}-fuzz)
  set(sources ${TOP}/tests/fuzz/${kind}_fuzz.cpp ${STUB_FUZZ_COMMON} ${STUB_FUZZ_EXTRA_${kind}} ${STUB_FUZZ_RUNTIME})
  add_custom_command(OUTPUT ${bin}
    COMMAND ${KOVRA_CLANGXX} -m32 -std=c++20 -O1 -g -fno-omit-frame-pointer
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -DKOVRA_HOST=1 -DKOVRA_HOST32=1 -I${TOP}/include -I${TOP}/tests/uefi -I${TOP}/tests/fuzz
            ${sources} -o ${bin}
    DEPENDS ${sources} ${STUB_FUZZ_HEADERS}
    COMMENT "Building the ${kind} fuzzer"
    VERBATIM)
  add_custom_target(${kind}_fuzzer ALL DEPENDS ${bin})
  add_test(NAME ${kind}_fuzz
    COMMAND ${KOVRA_PYTHON} ${TOP}/tests/fuzz/run_fuzz.py ${bin} ${CMAKE_BINARY_DIR}/${kind}_fuzz_run 25
            --seeds ${kind})
  set_tests_properties(${kind}_fuzz PROPERTIES TIMEOUT 150)
endforeach()

# devtree_handover with a hostile tree, from a "dtb=" file and from the
# configuration table, on the simulated firmware: a 32-bit build like the
# stub's tests, with the i386 device-tree library, for 30 s
# (build/host/handover_fuzz_run).
execute_process(COMMAND ${KOVRA_CLANGXX} -m32 -print-runtime-dir OUTPUT_VARIABLE HANDOVER_FUZZ_RT_DIR
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${HANDOVER_FUZZ_RT_DIR}/libclang_rt.fuzzer-i386.a")
  message(WARNING "no i386 libFuzzer runtime: the hand-over fuzzer is not built")
else()
  file(GLOB HANDOVER_FUZZ_SOURCES CONFIGURE_DEPENDS ${TOP}/uefi/*.cpp ${TOP}/runtime/*.cpp ${TOP}/tests/uefi/sim_*.cpp)
  list(FILTER HANDOVER_FUZZ_SOURCES EXCLUDE REGEX "_test\\.cpp$")
  file(GLOB HANDOVER_FUZZ_HEADERS CONFIGURE_DEPENDS ${TOP}/include/*.h ${TOP}/include/uefi/*.h ${TOP}/tests/uefi/*.h
    ${TOP}/tests/fuzz/*.h)
  set(HANDOVER_FUZZ_FDT ${TOP}/third_party/libfdt-i386)
  set(HANDOVER_FUZZ_BIN ${CMAKE_BINARY_DIR}/handover-fuzz)
  set(HANDOVER_FUZZ_DIR ${CMAKE_BINARY_DIR}/handover_fuzz_run)

  add_custom_command(OUTPUT ${HANDOVER_FUZZ_BIN}
    COMMAND ${KOVRA_CLANGXX} -m32 -std=c++20 -O1 -g -fno-omit-frame-pointer
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -DKOVRA_HOST=1 -DKOVRA_HOST32=1 -DKOVRA_HAVE_FDT=1
            -I${TOP}/include -I${TOP}/tests/uefi -I${HANDOVER_FUZZ_FDT}/include
            ${TOP}/tests/fuzz/handover_fuzz.cpp ${HANDOVER_FUZZ_SOURCES} ${HANDOVER_FUZZ_FDT}/lib/libfdt.a
            -o ${HANDOVER_FUZZ_BIN}
    DEPENDS ${TOP}/tests/fuzz/handover_fuzz.cpp ${HANDOVER_FUZZ_SOURCES} ${HANDOVER_FUZZ_HEADERS}
            ${HANDOVER_FUZZ_FDT}/lib/libfdt.a
    COMMENT "Building the device-tree hand-over fuzzer"
    VERBATIM)
  add_custom_target(handover_fuzzer ALL DEPENDS ${HANDOVER_FUZZ_BIN})

  add_test(NAME handover_fuzz
    COMMAND ${KOVRA_PYTHON} ${TOP}/tests/fuzz/run_fuzz.py ${HANDOVER_FUZZ_BIN} ${HANDOVER_FUZZ_DIR} 30 --seeds handover)
  set_tests_properties(handover_fuzz PROPERTIES TIMEOUT 180)
endif()
