# The image libraries of the target build: A32 only, no BX on ARMv4,
# position-independent relocations only.
add_test(NAME target_libs COMMAND ${KOVRA_PYTHON} ${TOP}/tests/target/check_target_libs.py ${KOVRA_TARGET_DIR} ${TOP})
set_tests_properties(target_libs PROPERTIES TIMEOUT 120)
