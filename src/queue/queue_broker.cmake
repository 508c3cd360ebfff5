# The broker layer: the AMQP client over rabbitmq-c, the consumer and the delivery adaptor.
add_library(skelvar_queue_broker STATIC
  ${CMAKE_CURRENT_LIST_DIR}/amqp_uri.cpp
  ${CMAKE_CURRENT_LIST_DIR}/amqp_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/amqp_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delivery_adaptor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/consumer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cycles.cpp)
target_link_libraries(skelvar_queue_broker PUBLIC
  skelvar_queue_config skelvar_queue_delivery skelvar_logging skelvar_common
  skelvar::rabbitmq)
