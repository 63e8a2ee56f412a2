# bv_realroot_test(NAME name TIMEOUT seconds COMMAND cmd...): a test of real servers, run as real
# root in its own namespaces by tests/realroot.sh. Labelled realroot: tests/run-all.sh runs these
# before it enters the user namespace the other tests share; exit 77 (not root) is a skip.
function(bv_realroot_test)
  cmake_parse_arguments(RR "" "NAME;TIMEOUT" "COMMAND;ENVIRONMENT" ${ARGN})
  add_test(NAME ${RR_NAME} COMMAND ${PROJECT_SOURCE_DIR}/tests/realroot.sh ${RR_COMMAND})
  set_tests_properties(${RR_NAME} PROPERTIES TIMEOUT ${RR_TIMEOUT} LABELS realroot SKIP_RETURN_CODE 77
                       ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;${RR_ENVIRONMENT}")
endfunction()
