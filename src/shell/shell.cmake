# The common library decodes YAML settings (common/yaml_decode.cpp).
target_link_libraries(skelvar_common PUBLIC yaml-cpp)

# The parts of the shell that need no HTTP server: flags, URI checks, the signal watcher.
add_library(skelvar_shell_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/flags.cpp)
target_link_libraries(skelvar_shell_core PUBLIC skelvar_metrics skelvar_logging skelvar_common)
