if(SKELVAR_BENCH)
  add_executable(process_bench ${CMAKE_CURRENT_LIST_DIR}/process_bench.cpp)
  target_link_libraries(process_bench PRIVATE skelvar_processing)
endif()
