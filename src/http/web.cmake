# TLS and basic auth of the HTTP front: the web configuration file, the TLS context that
# follows certificate rotation, and bcrypt logins.
add_library(skelvar_http_web STATIC
  ${CMAKE_CURRENT_LIST_DIR}/web_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/basic_auth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_context.cpp)
target_link_libraries(skelvar_http_web PUBLIC skelvar_common skelvar_logging skelvar::yaml
  Boost::headers OpenSSL::SSL OpenSSL::Crypto skelvar::crypt Threads::Threads ${CMAKE_DL_LIBS})
