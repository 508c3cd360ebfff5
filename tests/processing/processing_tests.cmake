add_executable(skelvar_processing_tests
  ${CMAKE_CURRENT_LIST_DIR}/acknowledger_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/builder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delivery_json_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/examples_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_log_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processor_test.cpp)
target_link_libraries(skelvar_processing_tests PRIVATE skelvar_processing GTest::gtest_main)
target_compile_definitions(skelvar_processing_tests PRIVATE SKELVAR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
gtest_discover_tests(skelvar_processing_tests DISCOVERY_TIMEOUT 60)
