# Boot tests: the image around the test kernel on emulated boards, through
# QEMU's own loader and U-Boot. The images are built once, by the boot.images
# fixture, into build/host/images/kovra-<arch>.img.

set(KOVRA_BOOT_DIR ${TOP}/tests/boot)
set(KOVRA_BOOT_IMAGES ${CMAKE_BINARY_DIR}/images)
set(KOVRA_BOOT_MATRIX ${KOVRA_PYTHON} ${KOVRA_BOOT_DIR}/boot_matrix.py)
set(KOVRA_TEST_KERNEL ${KOVRA_TARGET_DIR}/test-kernel.bin)

add_test(NAME boot.images
  COMMAND ${KOVRA_BOOT_MATRIX} make-images --kernel ${KOVRA_TEST_KERNEL}
          --out ${KOVRA_BOOT_IMAGES} --target-dir ${KOVRA_TARGET_DIR})
set_tests_properties(boot.images PROPERTIES TIMEOUT 300 FIXTURES_SETUP boot_images)

add_test(NAME boot.harness COMMAND ${KOVRA_BOOT_MATRIX} harness --kernel ${KOVRA_TEST_KERNEL} --timeout 30)
set_tests_properties(boot.harness PROPERTIES TIMEOUT 240)

execute_process(COMMAND ${KOVRA_BOOT_MATRIX} --list
  OUTPUT_VARIABLE KOVRA_BOOT_CASES OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KOVRA_BOOT_DIR}/boot_matrix.py)
string(REPLACE "\n" ";" KOVRA_BOOT_CASES "${KOVRA_BOOT_CASES}")
foreach(case ${KOVRA_BOOT_CASES})
  add_test(NAME boot.${case} COMMAND ${KOVRA_BOOT_MATRIX} run ${case} --images ${KOVRA_BOOT_IMAGES}
          --kernel ${KOVRA_TEST_KERNEL} --timeout 60)
  set_tests_properties(boot.${case} PROPERTIES TIMEOUT 90 FIXTURES_REQUIRED boot_images)
endforeach()
