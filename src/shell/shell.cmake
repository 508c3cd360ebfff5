# The common library decodes YAML settings (common/yaml_decode.cpp).
target_link_libraries(skelvar_common PUBLIC skelvar::yaml)

# The parts of the shell that need no HTTP server: flags, URI checks, the signal watcher.
add_library(skelvar_shell_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/flags.cpp
  ${CMAKE_CURRENT_LIST_DIR}/validate_uri.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signal_watcher.cpp)
target_link_libraries(skelvar_shell_core PUBLIC skelvar_metrics skelvar_logging skelvar_common)

# The Server and the start-up sequence. server_http.cmake adds the Server's HTTP side.
add_library(skelvar_shell STATIC
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/startup.cpp)
target_link_libraries(skelvar_shell PUBLIC skelvar_shell_core skelvar_exposition skelvar_metrics
  skelvar_logging skelvar::yaml)

add_executable(skelvar_exporter ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(skelvar_exporter PRIVATE skelvar_shell)
target_compile_definitions(skelvar_exporter PRIVATE SKELVAR_VERSION="${SKELVAR_VERSION}")
set_target_properties(skelvar_exporter PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
