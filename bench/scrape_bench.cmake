if(SKELVAR_BENCH)
  # Runs the built exporter against a throwaway RabbitMQ (the test fixtures start both).
  add_executable(scrape_bench ${CMAKE_CURRENT_LIST_DIR}/scrape_bench.cpp)
  target_link_libraries(scrape_bench PRIVATE skelvar_test_process skelvar_test_rabbitmq)
  add_dependencies(scrape_bench skelvar_exporter)
endif()
