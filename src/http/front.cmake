# The landing page and the rate-limit step of the HTTP front.
add_library(skelvar_front STATIC
  ${CMAKE_CURRENT_LIST_DIR}/landpage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ratelimit.cpp)
target_link_libraries(skelvar_front PUBLIC skelvar_http skelvar_logging)
