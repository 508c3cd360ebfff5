# The exporter against a three-node RabbitMQ cluster that the test binary starts once
# (tests/support/rabbitmq_cluster.*): several exporters on one quorum queue, a node stop,
# dead-lettering.
add_library(skelvar_test_rabbitmq_cluster STATIC
  ${CMAKE_SOURCE_DIR}/tests/support/rabbitmq_cluster.cpp)
target_link_libraries(skelvar_test_rabbitmq_cluster PUBLIC skelvar_test_rabbitmq)

add_executable(skelvar_cluster_test ${CMAKE_CURRENT_LIST_DIR}/cluster_test.cpp)
target_include_directories(skelvar_cluster_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(skelvar_cluster_test PRIVATE skelvar_test_process
  skelvar_test_rabbitmq_cluster GTest::gtest)
add_dependencies(skelvar_cluster_test skelvar_exporter)
# One ctest entry: the cluster starts once for the whole binary.
add_test(NAME skelvar_cluster_test COMMAND skelvar_cluster_test)
set_tests_properties(skelvar_cluster_test PROPERTIES TIMEOUT 600)
