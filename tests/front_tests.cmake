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
