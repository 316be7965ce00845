# Emulator boots through the stage-0 loader (tests/stage0/cases.py): one
# ctest entry per case, all sharing the images that stage0.prepare builds.

set(S0_CASES_PY ${TOP}/tests/stage0/cases.py)
set(S0_WORK ${CMAKE_BINARY_DIR}/stage0)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${S0_CASES_PY} ${TOP}/tests/stage0/s0boot.py ${TOP}/tests/dt/README.md)
execute_process(COMMAND ${KOVRA_PYTHON} ${S0_CASES_PY} --list
  OUTPUT_VARIABLE S0_CASES OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE S0_LIST_RESULT)
if(NOT S0_LIST_RESULT EQUAL 0)
  message(FATAL_ERROR "tests/stage0/cases.py --list failed")
endif()
string(REPLACE "\n" ";" S0_CASES "${S0_CASES}")

add_test(NAME stage0.prepare COMMAND ${KOVRA_PYTHON} ${S0_CASES_PY} --prepare ${S0_WORK})
set_tests_properties(stage0.prepare PROPERTIES FIXTURES_SETUP stage0_images TIMEOUT 300
  ENVIRONMENT KOVRA_TARGET_DIR=${KOVRA_TARGET_DIR})
foreach(case ${S0_CASES})
  add_test(NAME stage0.${case} COMMAND ${KOVRA_PYTHON} ${S0_CASES_PY} --run ${case} ${S0_WORK})
  set_tests_properties(stage0.${case} PROPERTIES FIXTURES_REQUIRED stage0_images TIMEOUT 180
    ENVIRONMENT KOVRA_TARGET_DIR=${KOVRA_TARGET_DIR})
endforeach()
