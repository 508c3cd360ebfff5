# The Server's HTTP side belongs to the shell library, which another fragment defines; the
# call is deferred so that it runs once every fragment has been read.
set(SKELVAR_SERVER_HTTP_SOURCE ${CMAKE_CURRENT_LIST_DIR}/server_http.cpp)
function(skelvar_add_server_http)
  if(TARGET skelvar_shell)
    target_sources(skelvar_shell PRIVATE ${SKELVAR_SERVER_HTTP_SOURCE})
    target_link_libraries(skelvar_shell PUBLIC skelvar_front skelvar_exposition skelvar_http_web)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL skelvar_add_server_http)
