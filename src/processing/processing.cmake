add_library(skelvar_processing STATIC
  ${CMAKE_CURRENT_LIST_DIR}/acknowledger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processor.cpp)
target_link_libraries(skelvar_processing PUBLIC
  skelvar_queue_delivery skelvar_queue_config skelvar_logging prometheus-cpp::core ZLIB::ZLIB)
