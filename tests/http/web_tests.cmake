# The web configuration file, basic auth and the TLS context.
add_executable(web_config_test
  ${CMAKE_CURRENT_LIST_DIR}/web_config_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/basic_auth_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_context_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_test_support.cpp)
target_include_directories(web_config_test PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(web_config_test PRIVATE skelvar_http_web GTest::gtest_main)
gtest_discover_tests(web_config_test DISCOVERY_TIMEOUT 60)
target_compile_definitions(web_config_test PRIVATE SKELVAR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
