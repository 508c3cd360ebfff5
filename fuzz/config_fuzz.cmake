if(SKELVAR_FUZZ)
  # The reader's sources are compiled into the target so that libFuzzer sees their
  # coverage; the libraries of the tree are not instrumented for it.
  add_executable(config_fuzz
    ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/src/queue/config.cpp
    ${CMAKE_SOURCE_DIR}/src/queue/gitconfig.cpp)
  target_compile_options(config_fuzz PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=undefined)
  target_link_options(config_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  # The reader needs only the common helpers (the service log does not build with clang 14).
  target_link_libraries(config_fuzz PRIVATE skelvar_common)
endif()
