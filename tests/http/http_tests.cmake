# Tests of the HTTP layer, the Server's HTTP side and the collector registry.
add_executable(skelvar_http_tests
  ${CMAKE_CURRENT_LIST_DIR}/router_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exposition_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/favicon_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../metrics/registry_test.cpp)
target_include_directories(skelvar_http_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(skelvar_http_tests PRIVATE skelvar_exposition GTest::gtest_main)
gtest_discover_tests(skelvar_http_tests DISCOVERY_TIMEOUT 60)

# The Server's routes, chain and health answer, compiled here on their own so they can be
# tested without the rest of the shell.
add_executable(skelvar_server_http_tests
  ${CMAKE_CURRENT_LIST_DIR}/server_http_test.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/server_http.cpp)
target_include_directories(skelvar_server_http_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(skelvar_server_http_tests PRIVATE skelvar_front skelvar_http_web skelvar_shell_core
  skelvar_exposition GTest::gtest_main)
gtest_discover_tests(skelvar_server_http_tests DISCOVERY_TIMEOUT 60)
