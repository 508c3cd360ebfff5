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

set(SKELVAR_PROTO_ROOT /usr/share/gocode/src/github.com/prometheus/client_model)
set(SKELVAR_PROTO_OUT ${CMAKE_BINARY_DIR}/generated/proto)
add_custom_command(
  OUTPUT ${SKELVAR_PROTO_OUT}/io/prometheus/client/metrics.pb.cc
         ${SKELVAR_PROTO_OUT}/io/prometheus/client/metrics.pb.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${SKELVAR_PROTO_OUT}
  COMMAND protobuf::protoc --proto_path=${SKELVAR_PROTO_ROOT} --cpp_out=${SKELVAR_PROTO_OUT}
          io/prometheus/client/metrics.proto
  DEPENDS ${SKELVAR_PROTO_ROOT}/io/prometheus/client/metrics.proto
  COMMENT "Generating the Prometheus metrics protocol buffers"
  VERBATIM)

add_library(skelvar_exposition STATIC
  ${CMAKE_CURRENT_LIST_DIR}/exposition.cpp
  ${SKELVAR_PROTO_OUT}/io/prometheus/client/metrics.pb.cc)
target_include_directories(skelvar_exposition PUBLIC ${SKELVAR_PROTO_OUT})
target_link_libraries(skelvar_exposition PUBLIC skelvar_http skelvar_metrics prometheus-cpp::core
  protobuf::libprotobuf ZLIB::ZLIB skelvar::zstd)
