# Unit tests of the service shell and its common helpers.
add_executable(skelvar_shell_unit_test
  ${CMAKE_CURRENT_LIST_DIR}/../common/duration_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/yaml_decode_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flags_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/validate_uri_test.cpp)
target_link_libraries(skelvar_shell_unit_test PRIVATE skelvar_shell_core GTest::gtest_main)
gtest_discover_tests(skelvar_shell_unit_test DISCOVERY_TIMEOUT 60)

add_executable(skelvar_signal_hub_test ${CMAKE_CURRENT_LIST_DIR}/../common/signal_hub_test.cpp)
target_link_libraries(skelvar_signal_hub_test PRIVATE skelvar_common GTest::gtest)
gtest_discover_tests(skelvar_signal_hub_test DISCOVERY_TIMEOUT 60)

# The process fixture other process-level tests reuse.
add_library(skelvar_test_process STATIC ${CMAKE_SOURCE_DIR}/tests/support/process.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/prometheus.cpp)
target_include_directories(skelvar_test_process PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(skelvar_test_process PUBLIC skelvar_common)
target_compile_definitions(skelvar_test_process PRIVATE
  SKELVAR_EXPORTER_PATH="$<TARGET_FILE:skelvar_exporter>")

add_executable(skelvar_shell_process_test ${CMAKE_SOURCE_DIR}/tests/integration/shell_process_test.cpp)
target_link_libraries(skelvar_shell_process_test PRIVATE skelvar_test_process GTest::gtest_main)
add_dependencies(skelvar_shell_process_test skelvar_exporter)
gtest_discover_tests(skelvar_shell_process_test DISCOVERY_TIMEOUT 60)

add_executable(skelvar_server_settings_test ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp)
target_link_libraries(skelvar_server_settings_test PRIVATE skelvar_shell GTest::gtest_main)
gtest_discover_tests(skelvar_server_settings_test DISCOVERY_TIMEOUT 60)
