# Tool tests: the error cases and warnings of mkimage, xz-unpack, qemu-boot and the
# scripts (stand-in libraries, no emulator), and qemu-boot --expect and
# --console with a kernel of the tests' own (target build; skipped, exit 77,
# only when that build is missing).

add_test(NAME tools.errors COMMAND ${KOVRA_PYTHON} ${TOP}/tests/tools/test_tool_errors.py)
set_tests_properties(tools.errors PROPERTIES TIMEOUT 300 ENVIRONMENT KOVRA_XZ_UNPACK=$<TARGET_FILE:xz-unpack>)

add_test(NAME tools.qemu_watch
  COMMAND ${KOVRA_PYTHON} ${TOP}/tests/tools/test_qemu_watch.py --target-dir ${KOVRA_TARGET_DIR})
set_tests_properties(tools.qemu_watch PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
