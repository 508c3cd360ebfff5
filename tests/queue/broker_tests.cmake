# The broker layer's tests. The broker tests start their own RabbitMQ (tests/support) and
# run with a main that blocks SIGINT and SIGTERM before any thread starts, as the service
# does, so that SIGTERM reaches the consume cycles only through the signal hub.
add_library(skelvar_test_rabbitmq STATIC ${CMAKE_SOURCE_DIR}/tests/support/rabbitmq.cpp)
target_include_directories(skelvar_test_rabbitmq PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(skelvar_test_rabbitmq PUBLIC SKELVAR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(skelvar_test_rabbitmq PUBLIC skelvar_common skelvar::rabbitmq fmt::fmt)

add_executable(skelvar_broker_tests
  ${CMAKE_CURRENT_LIST_DIR}/broker_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/broker_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/broker_uri_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/broker_dial_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/broker_topology_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/broker_cycle_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/broker_delivery_test.cpp)
target_link_libraries(skelvar_broker_tests PRIVATE
  skelvar_queue_broker skelvar_test_rabbitmq GTest::gtest GTest::gmock)
# One process for the whole binary, so that its cases share one broker start.
add_test(NAME skelvar_broker_tests COMMAND skelvar_broker_tests)
set_tests_properties(skelvar_broker_tests PROPERTIES TIMEOUT 1200)
