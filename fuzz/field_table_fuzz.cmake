if(SKELVAR_FUZZ)
  # The message path from the decoded headers to the builders' output, compiled into the
  # target so that libFuzzer sees its coverage. None of these sources includes the service
  # log (<source_location>) or <expected>, which clang 14 cannot compile against libstdc++ 12.
  add_executable(field_table_fuzz
    ${CMAKE_CURRENT_LIST_DIR}/field_table_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/src/queue/amqp_channel.cpp
    ${CMAKE_SOURCE_DIR}/src/queue/delivery_adaptor.cpp
    ${CMAKE_SOURCE_DIR}/src/queue/delivery_json.cpp
    ${CMAKE_SOURCE_DIR}/src/processing/builder.cpp
    ${CMAKE_SOURCE_DIR}/src/processing/command.cpp
    ${CMAKE_SOURCE_DIR}/src/processing/output_log.cpp
    ${CMAKE_SOURCE_DIR}/src/common/base64.cpp
    ${CMAKE_SOURCE_DIR}/src/common/error.cpp
    ${CMAKE_SOURCE_DIR}/src/common/json.cpp
    ${CMAKE_SOURCE_DIR}/src/common/strings.cpp
    ${CMAKE_SOURCE_DIR}/src/common/timefmt.cpp)
  target_compile_options(field_table_fuzz PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=undefined)
  target_link_options(field_table_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_include_directories(field_table_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(field_table_fuzz PRIVATE fmt::fmt ZLIB::ZLIB skelvar::rabbitmq
                        Threads::Threads)
endif()
