add_executable(skelvar_logging_tests
  ${CMAKE_CURRENT_LIST_DIR}/bytesize_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_rotator_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logger_test.cpp)
target_link_libraries(skelvar_logging_tests PRIVATE skelvar_logging GTest::gtest_main)
gtest_discover_tests(skelvar_logging_tests DISCOVERY_TIMEOUT 60)

add_executable(skelvar_channel_tests ${CMAKE_SOURCE_DIR}/tests/common/channel_test.cpp)
target_link_libraries(skelvar_channel_tests PRIVATE skelvar_common GTest::gtest_main)
gtest_discover_tests(skelvar_channel_tests DISCOVERY_TIMEOUT 60)
