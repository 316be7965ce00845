# The test kernel: a raw A32 kernel that reports how it was entered. One
# ARMv4 build serves every core the images support (no BX, no caches, no MMU).
#   build/target/test-kernel.elf  symbols, checksum stored
#   build/target/test-kernel.bin  raw kernel, checksum stored

set(KTEST_DIR ${TOP}/tests/kernel)
set(KTEST_FILLER ${CMAKE_BINARY_DIR}/test-kernel-filler.bin)
set(KTEST_FILLER_SIZE 0x600000)
get_filename_component(KTEST_GCC_DIR ${KOVRA_LIBGCC} DIRECTORY)
set(KTEST_FILLER_SOURCES ${KOVRA_LIBGCC})
foreach(lib c m stdc++)
  list(APPEND KTEST_FILLER_SOURCES /usr/lib/arm-none-eabi/lib/lib${lib}.a)
endforeach()

add_custom_command(OUTPUT ${KTEST_FILLER}
  COMMAND /usr/bin/python3 ${KTEST_DIR}/make_pad.py --size ${KTEST_FILLER_SIZE}
          --output ${KTEST_FILLER} ${KTEST_FILLER_SOURCES}
  DEPENDS ${KTEST_DIR}/make_pad.py
  COMMENT "test kernel filler")
set_source_files_properties(${KTEST_DIR}/filler.S PROPERTIES OBJECT_DEPENDS ${KTEST_FILLER})

add_executable(test-kernel-unsealed ${KTEST_DIR}/entry.S ${KTEST_DIR}/ktest.cpp ${KTEST_DIR}/uefi_facts.cpp
  ${KTEST_DIR}/report_devices.cpp ${KTEST_DIR}/report_files.cpp
  ${KTEST_DIR}/filler.S)
set_target_properties(test-kernel-unsealed PROPERTIES SUFFIX .elf
  LINK_DEPENDS ${KTEST_DIR}/kernel.ld)
target_compile_definitions(test-kernel-unsealed PRIVATE KTEST_FILLER="${KTEST_FILLER}")
target_compile_options(test-kernel-unsealed PRIVATE -march=armv4 ${KOVRA_TARGET_COMMON_FLAGS}
  $<$<COMPILE_LANGUAGE:CXX>:${KOVRA_TARGET_CXX_FLAGS}>)
target_link_options(test-kernel-unsealed PRIVATE -march=armv4 -marm -nostdlib -nostartfiles
  -T ${KTEST_DIR}/kernel.ld -Wl,--fix-v4bx -Wl,--build-id=none -Wl,--no-warn-rwx-segments)

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/test-kernel.bin ${CMAKE_BINARY_DIR}/test-kernel.elf
  COMMAND /usr/bin/python3 ${KTEST_DIR}/seal.py --objcopy ${CMAKE_OBJCOPY}
          --elf $<TARGET_FILE:test-kernel-unsealed>
          --out-elf ${CMAKE_BINARY_DIR}/test-kernel.elf --out-bin ${CMAKE_BINARY_DIR}/test-kernel.bin
  DEPENDS test-kernel-unsealed ${KTEST_DIR}/seal.py
  COMMENT "test kernel checksum")
add_custom_target(test-kernel ALL
  DEPENDS ${CMAKE_BINARY_DIR}/test-kernel.bin ${CMAKE_BINARY_DIR}/test-kernel.elf)

# A zero-padded variant of 262 MiB for boots with kernels past the 256 MiB
# cacheable window: build/target/test-kernel-zero256.bin
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/test-kernel-zero256.bin
  COMMAND /usr/bin/python3 ${KTEST_DIR}/zero_pad.py --elf ${CMAKE_BINARY_DIR}/test-kernel.elf
          --bin ${CMAKE_BINARY_DIR}/test-kernel.bin --pad 0x10000000
          --output ${CMAKE_BINARY_DIR}/test-kernel-zero256.bin
  DEPENDS ${CMAKE_BINARY_DIR}/test-kernel.bin ${CMAKE_BINARY_DIR}/test-kernel.elf ${KTEST_DIR}/zero_pad.py
  COMMENT "zero-padded test kernel")
add_custom_target(test-kernel-zero256 ALL DEPENDS ${CMAKE_BINARY_DIR}/test-kernel-zero256.bin)
