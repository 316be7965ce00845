# Bare-metal harness for the start-up's cache and MMU routines, built against
# the ARMv5TE library (runs on every core the harness runs on):
#   build/target/startup-harness-virt.elf  -M virt (code at 0x40010000)
#   build/target/startup-harness-low.elf   boards with RAM at 0 (code at 0x10000)
#   build/target/startup-harness-hyp.elf   -M virt,virtualization=on: the HYP stub

set(SH_DIR ${TOP}/tests/startup/harness)
foreach(board virt low hyp)
  set(exe startup-harness-${board})
  set(is_virt 0)
  set(is_hyp 0)
  set(extra)
  if(board STREQUAL "virt")
    set(base 0x40010000)
    set(is_virt 1)
  elseif(board STREQUAL "hyp")
    set(base 0x40010000)
    set(is_hyp 1)
    set(extra ${SH_DIR}/hyp_shims.S)
  else()
    set(base 0x10000)
  endif()
  add_executable(${exe} ${SH_DIR}/entry.S ${SH_DIR}/harness.cpp ${extra})
  set_target_properties(${exe} PROPERTIES SUFFIX .elf LINK_DEPENDS ${SH_DIR}/harness.ld)
  target_compile_definitions(${exe} PRIVATE HARNESS_VIRT=${is_virt} HARNESS_HYP=${is_hyp} KOVRA_TARGET=1)
  target_include_directories(${exe} PRIVATE ${TOP}/include)
  target_compile_options(${exe} PRIVATE -march=armv5te ${KOVRA_TARGET_COMMON_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${KOVRA_TARGET_CXX_FLAGS}>)
  target_link_options(${exe} PRIVATE -march=armv5te -marm -nostdlib -nostartfiles
    -T ${SH_DIR}/harness.ld -Wl,--defsym=HARNESS_BASE=${base} -Wl,--build-id=none
    -Wl,--no-warn-rwx-segments)
  target_link_libraries(${exe} PRIVATE kovra-armv5te)
endforeach()
