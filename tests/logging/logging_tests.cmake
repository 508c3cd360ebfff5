add_executable(skelvar_logging_tests
  ${CMAKE_CURRENT_LIST_DIR}/bytesize_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_rotator_test.cpp)
target_link_libraries(skelvar_logging_tests PRIVATE skelvar_logging GTest::gtest_main)
gtest_discover_tests(skelvar_logging_tests DISCOVERY_TIMEOUT 60)
