# The scrape cycle's unit tests.
add_executable(skelvar_scrape_cycle_test ${CMAKE_CURRENT_LIST_DIR}/../metrics/scrape_cycle_test.cpp)
target_include_directories(skelvar_scrape_cycle_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(skelvar_scrape_cycle_test PRIVATE skelvar_metrics GTest::gtest_main)
gtest_discover_tests(skelvar_scrape_cycle_test DISCOVERY_TIMEOUT 60)

# End to end: the built exporter against a RabbitMQ, a Prometheus server and real workers,
# all started by the test binary. One broker serves the whole binary.
add_executable(skelvar_e2e_test
  ${CMAKE_CURRENT_LIST_DIR}/e2e_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2e_messages_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2e_policy_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2e_lifecycle_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2e_prometheus_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2e_faults_test.cpp)
target_include_directories(skelvar_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(skelvar_e2e_test PRIVATE skelvar_test_process skelvar_test_rabbitmq
  GTest::gtest)
add_dependencies(skelvar_e2e_test skelvar_exporter)
# One ctest entry for the whole binary: each test process would otherwise boot a broker
# of its own, which costs more than most of the tests.
add_test(NAME skelvar_e2e_test COMMAND skelvar_e2e_test)
set_tests_properties(skelvar_e2e_test PROPERTIES TIMEOUT 900)

# Runs the quickstart against this tree's build, without installing or building.
add_test(NAME skelvar_quickstart_once
  COMMAND ${CMAKE_COMMAND} -E env SKELVAR_QUICKSTART_ONCE=1 SKELVAR_QUICKSTART_NO_BUILD=1
          SKELVAR_QUICKSTART_OWN_BROKER=1
          SKELVAR_QUICKSTART_BIN=$<TARGET_FILE:skelvar_exporter>
          bash ${CMAKE_SOURCE_DIR}/scripts/quickstart.sh)
set_tests_properties(skelvar_quickstart_once PROPERTIES TIMEOUT 180
  PASS_REGULAR_EXPRESSION "quickstart: all 5 messages were executed")
