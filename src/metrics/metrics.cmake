file(GLOB SKELVAR_METRICS_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_library(skelvar_metrics STATIC ${SKELVAR_METRICS_SOURCES})
target_link_libraries(skelvar_metrics PUBLIC skelvar_logging skelvar_processing
  skelvar_queue_broker skelvar_queue_config prometheus-cpp::core)
