/*
 * Gives MessageProperties its own copy of a delivery's basic properties. Each present, non-empty
 * string field and the header table are copied into an amqp_pool_t held by the object, so after
 * CopyFrom props_ points only into that pool. Copying runs CopyFrom again into a fresh or recycled
 * pool, moving hands the whole pool over and leaves the source with an empty one, and the
 * destructor frees the pool.
 */
#include "queue/amqp/message.h"

#include <cstring>
#include <new>

#include "queue/amqp/field_table.h"

namespace skelvar::queue::amqp {

MessageProperties::MessageProperties() {
  init_amqp_pool(&pool_, 512);
  std::memset(&props_, 0, sizeof props_);
}

MessageProperties::MessageProperties(const amqp_basic_properties_t& source) : MessageProperties() {
  CopyFrom(source);
}

MessageProperties::MessageProperties(const MessageProperties& other) : MessageProperties() {
  CopyFrom(other.props_);
}

MessageProperties& MessageProperties::operator=(const MessageProperties& other) {
  if (this != &other) {
    // Recycling keeps the pool's blocks for reuse but drops what was copied before, so props_ is
    // cleared so that none of its fields still points into them.
    recycle_amqp_pool(&pool_);
    std::memset(&props_, 0, sizeof props_);
    CopyFrom(other.props_);
  }
  return *this;
}

// The pool's blocks move with it (the pool only holds pointers to them), so the copied
// properties stay valid; the source gets a fresh empty pool.
MessageProperties::MessageProperties(MessageProperties&& other) noexcept
    : pool_(other.pool_), props_(other.props_) {
  init_amqp_pool(&other.pool_, 512);
  std::memset(&other.props_, 0, sizeof other.props_);
}

MessageProperties& MessageProperties::operator=(MessageProperties&& other) noexcept {
  if (this != &other) {
    // This object's own blocks are freed first, since adopting the other pool would otherwise lose
    // them.
    empty_amqp_pool(&pool_);
    pool_ = other.pool_;
    props_ = other.props_;
    init_amqp_pool(&other.pool_, 512);
    std::memset(&other.props_, 0, sizeof other.props_);
  }
  return *this;
}

MessageProperties::~MessageProperties() { empty_amqp_pool(&pool_); }

void MessageProperties::CopyFrom(const amqp_basic_properties_t& source) {
  // The struct copy leaves every pointer aimed at the source's buffers; each field below is then
  // redirected into pool_.
  props_ = source;
  auto copy = [&](amqp_bytes_t& field, amqp_flags_t flag) {
    // A field whose flag is unset or whose length is zero is set to null, so no pointer into the
    // source survives.
    if (!(props_._flags & flag) || field.len == 0) {
      field.len = 0;
      field.bytes = nullptr;
      return;
    }
    amqp_bytes_t out;
    amqp_pool_alloc_bytes(&pool_, field.len, &out);
    if (out.bytes == nullptr) throw std::bad_alloc();
    std::memcpy(out.bytes, field.bytes, field.len);
    field = out;
  };
  copy(props_.content_type, AMQP_BASIC_CONTENT_TYPE_FLAG);
  copy(props_.content_encoding, AMQP_BASIC_CONTENT_ENCODING_FLAG);
  copy(props_.correlation_id, AMQP_BASIC_CORRELATION_ID_FLAG);
  copy(props_.reply_to, AMQP_BASIC_REPLY_TO_FLAG);
  copy(props_.expiration, AMQP_BASIC_EXPIRATION_FLAG);
  copy(props_.message_id, AMQP_BASIC_MESSAGE_ID_FLAG);
  copy(props_.type, AMQP_BASIC_TYPE_FLAG);
  copy(props_.user_id, AMQP_BASIC_USER_ID_FLAG);
  copy(props_.app_id, AMQP_BASIC_APP_ID_FLAG);
  copy(props_.cluster_id, AMQP_BASIC_CLUSTER_ID_FLAG);
  if (props_._flags & AMQP_BASIC_HEADERS_FLAG) {
    amqp_table_t cloned{0, nullptr};
    if (!CloneTable(&pool_, source.headers, cloned, 1)) throw std::bad_alloc();
    props_.headers = cloned;
  } else {
    props_.headers = amqp_table_t{0, nullptr};
  }
}

}  // namespace skelvar::queue::amqp
