# Tests of the HTTP layer, the Server's HTTP side and the collector registry.

# The classes libprotobuf generates from metrics.proto: the reference that the exporter's own
# protocol-buffer encodings are checked against, and the parser of what it sends.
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

add_library(skelvar_metrics_pb STATIC ${SKELVAR_PROTO_OUT}/io/prometheus/client/metrics.pb.cc)
target_include_directories(skelvar_metrics_pb PUBLIC ${SKELVAR_PROTO_OUT})
target_link_libraries(skelvar_metrics_pb PUBLIC protobuf::libprotobuf)

add_executable(skelvar_http_tests
  ${CMAKE_CURRENT_LIST_DIR}/router_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exposition_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/metric_proto_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/favicon_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../metrics/registry_test.cpp)
target_include_directories(skelvar_http_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(skelvar_http_tests PRIVATE skelvar_exposition skelvar_metrics_pb GTest::gtest_main)
gtest_discover_tests(skelvar_http_tests DISCOVERY_TIMEOUT 60)

# The Server's routes, chain and health answer, compiled here on their own so they can be
# tested without the rest of the shell.
add_executable(skelvar_server_http_tests
  ${CMAKE_CURRENT_LIST_DIR}/server_http_test.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/server_http.cpp)
target_include_directories(skelvar_server_http_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(skelvar_server_http_tests PRIVATE skelvar_front skelvar_http_web skelvar_shell_core
  skelvar_exposition GTest::gtest_main)
gtest_discover_tests(skelvar_server_http_tests DISCOVERY_TIMEOUT 60)
