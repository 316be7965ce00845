# The image on the UEFI road under AAVMF32 and U-Boot bootefi
# (tests/uefi_boot/uefi_boot.py): one ctest entry per case, sharing the images
# that uefi_boot.prepare builds into build/host/uefi_boot.

set(UEFI_BOOT_PY ${TOP}/tests/uefi_boot/uefi_boot.py)
set(UEFI_BOOT_WORK ${CMAKE_BINARY_DIR}/uefi_boot)
file(GLOB UEFI_BOOT_CASE_FILES ${TOP}/tests/uefi_boot/*.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${UEFI_BOOT_CASE_FILES})
execute_process(COMMAND ${KOVRA_PYTHON} ${UEFI_BOOT_PY} --list
  OUTPUT_VARIABLE UEFI_BOOT_CASES OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" UEFI_BOOT_CASES "${UEFI_BOOT_CASES}")

add_test(NAME uefi_boot.prepare COMMAND ${KOVRA_PYTHON} ${UEFI_BOOT_PY} --prepare ${UEFI_BOOT_WORK})
set_tests_properties(uefi_boot.prepare PROPERTIES FIXTURES_SETUP uefi_boot_images TIMEOUT 300
  ENVIRONMENT KOVRA_TARGET_DIR=${KOVRA_TARGET_DIR})
foreach(case ${UEFI_BOOT_CASES})
  add_test(NAME uefi_boot.${case} COMMAND ${KOVRA_PYTHON} ${UEFI_BOOT_PY} --run ${case} ${UEFI_BOOT_WORK})
  set_tests_properties(uefi_boot.${case} PROPERTIES FIXTURES_REQUIRED uefi_boot_images TIMEOUT 120
    ENVIRONMENT KOVRA_TARGET_DIR=${KOVRA_TARGET_DIR})
endforeach()
