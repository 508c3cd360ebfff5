if(SKELVAR_FUZZ)
  # The code under test is compiled into each target so that libFuzzer sees its coverage;
  # everything runs under ASan and UBSan.
  set(SKELVAR_SHELL_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

  add_executable(duration_fuzz
    ${CMAKE_CURRENT_LIST_DIR}/duration_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/src/common/duration.cpp)

  add_executable(uri_fuzz
    ${CMAKE_CURRENT_LIST_DIR}/uri_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/src/shell/validate_uri.cpp)

  add_executable(yaml_fuzz
    ${CMAKE_CURRENT_LIST_DIR}/yaml_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/src/common/yaml_decode.cpp
    ${CMAKE_SOURCE_DIR}/src/common/duration.cpp)

  foreach(target duration_fuzz uri_fuzz yaml_fuzz)
    target_compile_options(${target} PRIVATE ${SKELVAR_SHELL_FUZZ_FLAGS})
    target_link_options(${target} PRIVATE ${SKELVAR_SHELL_FUZZ_FLAGS})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PRIVATE fmt::fmt yaml-cpp)
  endforeach()
  # The common helpers the code under test calls (GoQuote, Error).
  target_sources(duration_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src/common/strings.cpp
                 ${CMAKE_SOURCE_DIR}/src/common/error.cpp)
  target_sources(uri_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src/common/strings.cpp
                 ${CMAKE_SOURCE_DIR}/src/common/error.cpp)
  target_sources(yaml_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src/common/strings.cpp
                 ${CMAKE_SOURCE_DIR}/src/common/error.cpp)
endif()
