if(SKELVAR_BENCH)
  # Runs built exporters against a three-node RabbitMQ cluster (the test fixtures start both).
  add_executable(cluster_bench ${CMAKE_CURRENT_LIST_DIR}/cluster_bench.cpp)
  target_include_directories(cluster_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(cluster_bench PRIVATE skelvar_test_process skelvar_test_rabbitmq_cluster
    GTest::gtest)
  add_dependencies(cluster_bench skelvar_exporter)
endif()
