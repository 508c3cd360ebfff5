if(SKELVAR_FUZZ)
  # The parser alone: the rest of skelvar_logging needs <source_location>, which clang 14
  # cannot compile against libstdc++ 12.
  add_executable(bytesize_fuzz
    ${CMAKE_CURRENT_LIST_DIR}/bytesize_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/src/logging/bytesize.cpp)
  target_compile_options(bytesize_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(bytesize_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(bytesize_fuzz PRIVATE skelvar_common)
endif()
