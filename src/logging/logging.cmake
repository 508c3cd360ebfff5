file(GLOB SKELVAR_LOGGING_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_library(skelvar_logging STATIC ${SKELVAR_LOGGING_SOURCES})
target_link_libraries(skelvar_logging PUBLIC skelvar_common)
