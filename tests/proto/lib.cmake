# Library tests of the JSON helpers, the session and mail calls and the probe (included from
# this folder's CMakeLists.txt). In fuzz builds only the fuzz targets are made.
if(BV_FUZZ)
  foreach(target fuzz_json fuzz_mail_scan)
    bv_add_fuzzer(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp LIBS bvproto_core bv_warnings)
  endforeach()
  bv_fuzz_test(fuzz_json SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/json
               DICT ${CMAKE_CURRENT_LIST_DIR}/seeds/json.dict)
  bv_fuzz_test(fuzz_mail_scan SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/mail_scan
               DICT ${CMAKE_CURRENT_LIST_DIR}/seeds/mail_scan.dict)
  return()
endif()

# Test texts in the records' encoding of the platform.
if(WIN32)
  set(record_text_seam ${CMAKE_CURRENT_LIST_DIR}/record_text_win32.cpp)
else()
  set(record_text_seam ${CMAKE_CURRENT_LIST_DIR}/record_text_posix.cpp)
endif()

# Plain text only, no network.
add_executable(lib_text_test ${CMAKE_CURRENT_LIST_DIR}/json_test.cpp
               ${CMAKE_CURRENT_LIST_DIR}/mail_scan_test.cpp ${record_text_seam})
target_link_libraries(lib_text_test PRIVATE bvproto_core gtest_main bv_warnings)
add_test(NAME lib_text_test COMMAND lib_text_test)

# Against the scripted fake service; each file binds its own 127.0.0.x address.
add_executable(lib_service_test ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
               ${CMAKE_CURRENT_LIST_DIR}/mail_test.cpp ${record_text_seam})
target_link_libraries(lib_service_test PRIVATE bvproto_core bv_fake_service gtest_main bv_warnings)
add_test(NAME lib_service_test COMMAND lib_service_test)

add_executable(lib_probe_test ${CMAKE_CURRENT_LIST_DIR}/probe_test.cpp)
target_link_libraries(lib_probe_test PRIVATE bvproto_core bv_fake_service gtest_main bv_warnings)
add_test(NAME lib_probe_test COMMAND lib_probe_test)

set_tests_properties(lib_text_test lib_service_test lib_probe_test PROPERTIES TIMEOUT 300)
