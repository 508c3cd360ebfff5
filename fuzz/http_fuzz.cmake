if(SKELVAR_FUZZ)
  # The connection code is compiled in so that libFuzzer sees its coverage; the server
  # around it (sockets, the service log) is not needed.
  add_executable(http_request_fuzz
    ${CMAKE_CURRENT_LIST_DIR}/http_request_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/src/http/connection.cpp
    ${CMAKE_SOURCE_DIR}/src/http/types.cpp
    ${CMAKE_SOURCE_DIR}/src/common/error.cpp)
  target_compile_options(http_request_fuzz PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=undefined)
  target_link_options(http_request_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_include_directories(http_request_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(http_request_fuzz PRIVATE fmt::fmt Boost::headers Threads::Threads)
endif()
