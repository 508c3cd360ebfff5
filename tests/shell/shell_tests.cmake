# Unit tests of the service shell and its common helpers.
add_executable(skelvar_shell_unit_test
  ${CMAKE_CURRENT_LIST_DIR}/../common/duration_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/yaml_decode_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flags_test.cpp)
target_link_libraries(skelvar_shell_unit_test PRIVATE skelvar_shell_core GTest::gtest_main)
gtest_discover_tests(skelvar_shell_unit_test DISCOVERY_TIMEOUT 60)
