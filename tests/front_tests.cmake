# Tests of the consumer collector, the landing page and the rate limiter.
add_executable(skelvar_collector_test ${CMAKE_CURRENT_LIST_DIR}/metrics/skelvar_test.cpp)
target_include_directories(skelvar_collector_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(skelvar_collector_test PRIVATE skelvar_metrics GTest::gtest_main)
gtest_discover_tests(skelvar_collector_test DISCOVERY_TIMEOUT 60)

add_executable(skelvar_front_test
  ${CMAKE_CURRENT_LIST_DIR}/http/landpage_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/ratelimit_test.cpp)
target_include_directories(skelvar_front_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(skelvar_front_test PRIVATE skelvar_front GTest::gtest_main)
gtest_discover_tests(skelvar_front_test DISCOVERY_TIMEOUT 60)

# Process-level tests against a real Prometheus server and a real browser. They need the
# built exporter and the process fixture, which other fragments define: added once every
# fragment is read.
set(SKELVAR_FRONT_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR})
function(skelvar_add_front_integration_tests)
  if(NOT TARGET skelvar_exporter OR NOT TARGET skelvar_test_process)
    return()
  endif()
  add_executable(front_integration_test
    ${SKELVAR_FRONT_TESTS_DIR}/integration/front_prometheus_test.cpp
    ${SKELVAR_FRONT_TESTS_DIR}/integration/front_browser_test.cpp)
  target_include_directories(front_integration_test PRIVATE ${SKELVAR_FRONT_TESTS_DIR})
  target_compile_definitions(front_integration_test PRIVATE
    FRONT_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(front_integration_test PRIVATE skelvar_test_process GTest::gtest_main)
  add_dependencies(front_integration_test skelvar_exporter)
  gtest_discover_tests(front_integration_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL skelvar_add_front_integration_tests)
