if(SKELVAR_BENCH)
  # The fallback target of bench/healthz_bench.sh when the exporter is not built.
  add_executable(healthz_server ${CMAKE_CURRENT_LIST_DIR}/healthz_server.cpp)
  target_link_libraries(healthz_server PRIVATE skelvar_http)
endif()
