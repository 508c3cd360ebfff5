file(GLOB SKELVAR_COMMON_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_library(skelvar_common STATIC ${SKELVAR_COMMON_SOURCES})
target_include_directories(skelvar_common PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(skelvar_common PUBLIC fmt::fmt Threads::Threads)
