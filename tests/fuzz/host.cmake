# libFuzzer run over boot_unpack_xz, built with clang straight from the
# decoder and runtime sources (ASan + UBSan), for 60 s on a seed corpus
# generated at test time (failing inputs land in build/host/xz_fuzz_run).

find_program(KOVRA_CLANGXX NAMES clang++ clang++-14)
if(NOT KOVRA_CLANGXX)
  message(WARNING "clang++ not found: the decoder fuzzer is not built")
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
