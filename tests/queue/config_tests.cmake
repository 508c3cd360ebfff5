add_executable(skelvar_queue_config_tests
  ${CMAKE_CURRENT_LIST_DIR}/config_reader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_accessors_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_file_test.cpp)
target_link_libraries(skelvar_queue_config_tests PRIVATE skelvar_queue_config GTest::gtest_main)
target_compile_definitions(skelvar_queue_config_tests PRIVATE
  SKELVAR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
gtest_discover_tests(skelvar_queue_config_tests DISCOVERY_TIMEOUT 60)
