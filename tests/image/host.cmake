# Image layout tests: mkimage and the images it links.
#   image_layout_<arch>  images from the target build's libraries (and the
#                        kernels xz-unpack --from-image takes back out);
#                        skipped (exit 77) only when that build is missing
#   image_rules          mkimage against stand-in libraries: size-word
#                        alignments, broken layout rules, link and input errors

foreach(arch armv7-a armv5te armv4)
  add_test(NAME image_layout_${arch}
    COMMAND ${KOVRA_PYTHON} ${TOP}/tests/image/test_image_build.py
            --arch ${arch} --target-dir ${KOVRA_TARGET_DIR} --xz-unpack $<TARGET_FILE:xz-unpack>)
  set_tests_properties(image_layout_${arch} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()

add_test(NAME image_rules COMMAND ${KOVRA_PYTHON} ${TOP}/tests/image/test_image_rules.py)
set_tests_properties(image_rules PROPERTIES TIMEOUT 300)
