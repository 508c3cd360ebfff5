if(SKELVAR_BENCH)
  add_executable(ratelimit_bench ${CMAKE_CURRENT_LIST_DIR}/ratelimit_bench.cpp)
  target_link_libraries(ratelimit_bench PRIVATE skelvar_common)
endif()
