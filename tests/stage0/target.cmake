# Stage-0 loader for the emulator boots, one ELF per board family:
#   build/target/stage0-virt.elf        virt (RAM from 0x40000000), linked near the top of 2 GiB
#   build/target/stage0-vexpress.elf    vexpress-a9 (256 MiB from 0x60000000), linked near its top
#   build/target/stage0-versatile.elf   boards with RAM at 0 (128 MiB), linked below 128 MiB
# The parameter block lies 64 KiB above the base (symbol s0_params).

set(S0_DIR ${TOP}/tests/stage0)
foreach(board virt vexpress versatile)
  if(board STREQUAL "virt")
    set(base 0xBF000000)
  elseif(board STREQUAL "vexpress")
    set(base 0x6F000000)
  else()
    set(base 0x07000000)
  endif()
  add_executable(stage0-${board} ${S0_DIR}/stage0.S)
  set_target_properties(stage0-${board} PROPERTIES SUFFIX .elf LINK_DEPENDS ${S0_DIR}/stage0.ld)
  target_compile_options(stage0-${board} PRIVATE -marm)
  target_link_options(stage0-${board} PRIVATE -nostdlib -nostartfiles -T ${S0_DIR}/stage0.ld
    -Wl,--defsym=S0_BASE=${base} -Wl,--build-id=none -Wl,--no-warn-rwx-segments)
endforeach()
