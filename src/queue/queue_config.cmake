add_library(skelvar_queue_config STATIC
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gitconfig.cpp)
target_link_libraries(skelvar_queue_config PUBLIC skelvar_logging)
