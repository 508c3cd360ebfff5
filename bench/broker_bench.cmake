if(SKELVAR_BENCH)
  add_executable(broker_bench ${CMAKE_CURRENT_LIST_DIR}/broker_bench.cpp)
  target_link_libraries(broker_bench PRIVATE skelvar_queue_broker skelvar_test_rabbitmq)
endif()
