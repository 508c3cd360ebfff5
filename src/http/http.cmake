# The HTTP layer. Sources are listed one by one: other work adds files to this directory.
# skelvar_http is the server, the router and the icon: it needs neither the broker nor the
# processing layer. The exposition of the metrics path is a library of its own.
add_library(skelvar_http STATIC
  ${CMAKE_CURRENT_LIST_DIR}/types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/favicon.cpp)
target_link_libraries(skelvar_http PUBLIC skelvar_logging skelvar_common Boost::headers
  OpenSSL::SSL OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})

add_library(skelvar_exposition STATIC
  ${CMAKE_CURRENT_LIST_DIR}/exposition.cpp
  ${CMAKE_CURRENT_LIST_DIR}/metric_proto.cpp)
target_link_libraries(skelvar_exposition PUBLIC skelvar_http skelvar_metrics prometheus-cpp::core
  ZLIB::ZLIB skelvar::zstd)
