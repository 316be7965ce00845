# libFuzzer runs, built with clang straight from the sources (ASan + UBSan),
# on seed corpora generated at test time: boot_unpack_xz for 60 s (failing
# inputs land in build/host/xz_fuzz_run), dt_pick_memory_start with the host
# device-tree library for 30 s (build/host/dt_fuzz_run).

find_program(KOVRA_CLANGXX NAMES clang++ clang++-14)
if(NOT KOVRA_CLANGXX)
  message(WARNING "clang++ not found: the fuzzers are not built")
  return()
endif()

# One libFuzzer binary, build/host/NAME-fuzz, built with clang straight from
# SOURCES (ASan + UBSan), and its test NAME_fuzz: SECONDS of fuzzing on the
# seeds run_fuzz.py makes for NAME, failing inputs in build/host/NAME_fuzz_run.
function(kovra_fuzzer name)
  cmake_parse_arguments(F "" "WHAT;SECONDS;TIMEOUT" "FLAGS;SOURCES;LINK;DEPENDS" ${ARGN})
  set(bin ${CMAKE_BINARY_DIR}/${name}-fuzz)
  add_custom_command(OUTPUT ${bin}
    COMMAND ${KOVRA_CLANGXX} ${F_FLAGS} -std=c++20 -O1 -g -fno-omit-frame-pointer
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -DKOVRA_HOST=1
            ${F_SOURCES} ${F_LINK} -o ${bin}
    DEPENDS ${F_SOURCES} ${F_DEPENDS}
    COMMENT "Building the ${F_WHAT} fuzzer"
    VERBATIM)
  add_custom_target(${name}_fuzzer ALL DEPENDS ${bin})
  add_test(NAME ${name}_fuzz
    COMMAND ${KOVRA_PYTHON} ${TOP}/tests/fuzz/run_fuzz.py ${bin} ${CMAKE_BINARY_DIR}/${name}_fuzz_run ${F_SECONDS}
            --seeds ${name})
  set_tests_properties(${name}_fuzz PROPERTIES TIMEOUT ${F_TIMEOUT})
endfunction()

file(GLOB FUZZ_RUNTIME CONFIGURE_DEPENDS ${TOP}/runtime/*.cpp)

file(GLOB XZ_FUZZ_SOURCES CONFIGURE_DEPENDS ${TOP}/xz/*.cpp)
file(GLOB XZ_FUZZ_HEADERS CONFIGURE_DEPENDS ${TOP}/xz/*.h ${TOP}/include/*.h)
kovra_fuzzer(xz WHAT decoder SECONDS 60 TIMEOUT 240
  FLAGS -I${TOP}/include -I${TOP}/xz
  SOURCES ${TOP}/tests/fuzz/xz_fuzz.cpp ${XZ_FUZZ_SOURCES} ${FUZZ_RUNTIME}
  DEPENDS ${XZ_FUZZ_HEADERS})

file(GLOB DT_FUZZ_HEADERS CONFIGURE_DEPENDS ${TOP}/include/*.h ${TOP}/tests/fuzz/*.h)
separate_arguments(DT_FUZZ_LINK_FLAGS UNIX_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")
kovra_fuzzer(dt WHAT memory-picker SECONDS 30 TIMEOUT 180
  FLAGS -DKOVRA_HAVE_FDT=1 -I${TOP}/include
  SOURCES ${TOP}/tests/fuzz/dt_fuzz.cpp ${TOP}/boot/dt_pick.cpp ${FUZZ_RUNTIME}
  LINK ${DT_FUZZ_LINK_FLAGS} -lfdt
  DEPENDS ${DT_FUZZ_HEADERS})

# The UEFI stub's fuzzers: the command line, the event-log copy, file
# loading and the graphics setup, each over the simulated firmware of
# tests/uefi, built for i386 like the stub's host tests (32-bit addresses),
# run for 25 s each.
set(STUB_FUZZ_COMMON
  ${TOP}/uefi/cmdline.cpp ${TOP}/uefi/console.cpp ${TOP}/uefi/graphics.cpp ${TOP}/uefi/measured_boot.cpp
  ${TOP}/uefi/memory.cpp ${TOP}/uefi/stub_globals.cpp
  ${TOP}/tests/uefi/sim_firmware.cpp ${TOP}/tests/uefi/sim_image.cpp)
file(GLOB STUB_FUZZ_HEADERS CONFIGURE_DEPENDS ${TOP}/include/*.h ${TOP}/include/uefi/*.h ${TOP}/tests/uefi/*.h
  ${TOP}/tests/fuzz/*.h)
set(STUB_FUZZ_EXTRA_cmdline ${TOP}/tests/uefi/sim_tcg2.cpp)
set(STUB_FUZZ_EXTRA_eventlog ${TOP}/tests/uefi/sim_tcg2.cpp)
set(STUB_FUZZ_EXTRA_files ${TOP}/uefi/file_loading.cpp ${TOP}/tests/uefi/sim_files.cpp ${TOP}/tests/uefi/sim_tcg2.cpp)
set(STUB_FUZZ_EXTRA_graphics ${TOP}/tests/uefi/sim_graphics.cpp)
foreach(kind cmdline eventlog files graphics)
  kovra_fuzzer(${kind} WHAT ${kind} SECONDS 25 TIMEOUT 150
    FLAGS -m32 -DKOVRA_HOST32=1 -I${TOP}/include -I${TOP}/tests/uefi -I${TOP}/tests/fuzz
    SOURCES ${TOP}/tests/fuzz/${kind}_fuzz.cpp ${STUB_FUZZ_COMMON} ${STUB_FUZZ_EXTRA_${kind}} ${FUZZ_RUNTIME}
    DEPENDS ${STUB_FUZZ_HEADERS})
endforeach()

# devtree_handover with a hostile tree, from a "dtb=" file and from the
# configuration table, on the simulated firmware: a 32-bit build like the
# stub's tests, with the i386 device-tree library, for 30 s.
execute_process(COMMAND ${KOVRA_CLANGXX} -m32 -print-runtime-dir OUTPUT_VARIABLE HANDOVER_FUZZ_RT_DIR
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${HANDOVER_FUZZ_RT_DIR}/libclang_rt.fuzzer-i386.a")
  message(WARNING "no i386 libFuzzer runtime: the hand-over fuzzer is not built")
else()
  file(GLOB HANDOVER_FUZZ_SOURCES CONFIGURE_DEPENDS ${TOP}/uefi/*.cpp ${TOP}/tests/uefi/sim_*.cpp)
  list(FILTER HANDOVER_FUZZ_SOURCES EXCLUDE REGEX "_test\\.cpp$")
  set(HANDOVER_FUZZ_FDT ${TOP}/third_party/libfdt-i386)
  kovra_fuzzer(handover WHAT "device-tree hand-over" SECONDS 30 TIMEOUT 180
    FLAGS -m32 -DKOVRA_HOST32=1 -DKOVRA_HAVE_FDT=1 -I${TOP}/include -I${TOP}/tests/uefi
          -I${HANDOVER_FUZZ_FDT}/include
    SOURCES ${TOP}/tests/fuzz/handover_fuzz.cpp ${HANDOVER_FUZZ_SOURCES} ${FUZZ_RUNTIME}
    LINK ${HANDOVER_FUZZ_FDT}/lib/libfdt.a
    DEPENDS ${STUB_FUZZ_HEADERS} ${HANDOVER_FUZZ_FDT}/lib/libfdt.a)
endif()
