add_executable(skelvar_json_base64_tests
  ${CMAKE_CURRENT_LIST_DIR}/json_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base64_test.cpp)
target_link_libraries(skelvar_json_base64_tests PRIVATE skelvar_common GTest::gtest_main)
gtest_discover_tests(skelvar_json_base64_tests DISCOVERY_TIMEOUT 60)
