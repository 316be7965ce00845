# Start-up path checks: the per-processor table read out of every library,
# the bare-metal harness for the page-table fill and the ARMv7 clean, and
# boots of linked images that follow the start-up through its branches.

set(SU_DIR ${TOP}/tests/startup)

add_test(NAME startup_cache_table
  COMMAND ${KOVRA_PYTHON} ${SU_DIR}/check_cache_table.py --target-dir ${KOVRA_TARGET_DIR})
set_tests_properties(startup_cache_table PROPERTIES TIMEOUT 60)

foreach(board virt low hyp hyp-gicv3)
  add_test(NAME startup_harness_${board}
    COMMAND ${KOVRA_PYTHON} ${SU_DIR}/run_harness.py --board ${board} --target-dir ${KOVRA_TARGET_DIR})
  set_tests_properties(startup_harness_${board} PROPERTIES TIMEOUT 60)
endforeach()

add_test(NAME startup_clean_v7_lines
  COMMAND ${KOVRA_PYTHON} ${SU_DIR}/run_harness.py --watch-clean --target-dir ${KOVRA_TARGET_DIR})
set_tests_properties(startup_clean_v7_lines PROPERTIES TIMEOUT 120)

add_test(NAME startup_boot_paths
  COMMAND ${KOVRA_PYTHON} ${SU_DIR}/boot_paths.py --target-dir ${KOVRA_TARGET_DIR})
set_tests_properties(startup_boot_paths PROPERTIES TIMEOUT 300)
