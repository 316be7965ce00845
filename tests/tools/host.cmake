# Tool tests: the error cases and warnings of mkimage, xz-unpack, qemu-boot and the
# scripts (stand-in libraries, no emulator); the UEFI runner's retry after a
# firmware stall (a stand-in emulator); and qemu-boot --expect, --console and
# --append with a kernel of the tests' own on both roads, and its device-tree
# warning with the test kernel (target build; skipped, exit 77, only when
# that build is missing).

add_test(NAME tools.errors COMMAND ${KOVRA_PYTHON} ${TOP}/tests/tools/test_tool_errors.py)
set_tests_properties(tools.errors PROPERTIES TIMEOUT 300 ENVIRONMENT KOVRA_XZ_UNPACK=$<TARGET_FILE:xz-unpack>)

add_test(NAME tools.uefi_stall COMMAND ${KOVRA_PYTHON} ${TOP}/tests/tools/test_uefi_stall.py)
set_tests_properties(tools.uefi_stall PROPERTIES TIMEOUT 120)

foreach(group Watch Roads Tree)
  string(TOLOWER ${group} name)
  add_test(NAME tools.qemu_${name}
    COMMAND ${KOVRA_PYTHON} ${TOP}/tests/tools/test_qemu_watch.py --target-dir ${KOVRA_TARGET_DIR} ${group})
  set_tests_properties(tools.qemu_${name} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
