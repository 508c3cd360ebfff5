/*
 * Builds the client's error values and holds the consumer-side message plumbing. MessageProperties
 * copies a delivery's basic properties into its own pool, using a local deep copy of field tables.
 * DeliveryStream passes messages from the client's reading thread to the consumer. The reading
 * thread calls Push, then End on cancellation or Lose when the channel or connection goes. The
 * consumer calls Receive until it returns empty and then reads EndReason and Lost. One mutex
 * guards the stream's queue and flags, and the condition variable wakes Receive.
 */
#include "queue/amqp_channel.h"

#include <fmt/format.h>

#include <cstring>

#include "common/strings.h"
#include "queue/delivery.h"

namespace skelvar::queue {

Error AmqpException(int code, const std::string& reason) {
  // The reason rides along as the cause so that callers can show it alone.
  return Error::Wrap(fmt::format("Exception ({}) Reason: {}", code, GoQuote(reason)),
                     Error::New(reason), ErrorKind::kAmqpClosed, code);
}

// A distinct kind, kChannelClosed, lets callers tell the client's own refusal from a broker
// exception, although both carry code 504.
Error ErrClosed() {
  return Error::Wrap(fmt::format("Exception (504) Reason: {}",
                                 GoQuote("channel/connection is not open")),
                     Error::New("channel/connection is not open"), ErrorKind::kChannelClosed,
                     504);
}

Error ErrDeliveryNotInitialized() {
  return Error::New("delivery not initialized", ErrorKind::kAmqp);
}

// For both close kinds the cause holds the bare reply text, so "Exception (...) Reason:" is
// dropped. Any other error is shown whole.
std::string ExceptionReason(const Error& error) {
  if (error.kind() == ErrorKind::kAmqpClosed || error.kind() == ErrorKind::kChannelClosed) {
    return error.cause().text();
  }
  return error.text();
}

// ---------------------------------------------------------------------------------------

namespace {

// The broker passes on any table a publisher sent, empty keys and empty arrays included,
// and rabbitmq-c decodes them; but its amqp_table_clone refuses an empty key. So the
// copy is made here, for every table the decoder can produce. Below kMaxFieldNesting
// levels containers are copied empty: the delivery does not carry values that deep. False
// only when the pool cannot allocate.
bool CloneTable(amqp_pool_t* pool, const amqp_table_t& in, amqp_table_t& out, int depth);

bool CloneBytes(amqp_pool_t* pool, const amqp_bytes_t& in, amqp_bytes_t& out) {
  // A zero-length value takes no pool memory, so it cannot fail.
  if (in.len == 0) {
    out = amqp_empty_bytes;
    return true;
  }
  amqp_pool_alloc_bytes(pool, in.len, &out);
  if (out.bytes == nullptr) return false;
  std::memcpy(out.bytes, in.bytes, in.len);
  return true;
}

bool CloneValue(amqp_pool_t* pool, const amqp_field_value_t& in, amqp_field_value_t& out,
                int depth) {
  out = in;  // every scalar kind is copied by value
  // Depth counts nesting: the header table's own values are at depth 1, and values inside a nested
  // table or array are one deeper. Past kMaxFieldNesting any value, scalar or container, becomes
  // void.
  if (depth > kMaxFieldNesting) {
    out.kind = AMQP_FIELD_KIND_VOID;
    return true;
  }
  switch (in.kind) {
    case AMQP_FIELD_KIND_UTF8:
    case AMQP_FIELD_KIND_BYTES:
      return CloneBytes(pool, in.value.bytes, out.value.bytes);
    case AMQP_FIELD_KIND_TABLE:
      return CloneTable(pool, in.value.table, out.value.table, depth + 1);
    case AMQP_FIELD_KIND_ARRAY: {
      const amqp_array_t& items = in.value.array;
      // out = in copied the input's entries pointer. Resetting it first means an empty array never
      // points into the client's buffers.
      out.value.array = amqp_empty_array;
      // A count of zero or below yields an empty array, so a negative count never reaches the
      // size_t cast.
      if (items.num_entries <= 0) return true;
      auto* copy = static_cast<amqp_field_value_t*>(
          amqp_pool_alloc(pool, sizeof(amqp_field_value_t) * static_cast<size_t>(items.num_entries)));
      if (copy == nullptr) return false;
      for (int i = 0; i < items.num_entries; ++i) {
        if (!CloneValue(pool, items.entries[i], copy[i], depth + 1)) return false;
      }
      out.value.array = amqp_array_t{items.num_entries, copy};
      return true;
    }
    default:
      return true;
  }
}

bool CloneTable(amqp_pool_t* pool, const amqp_table_t& in, amqp_table_t& out, int depth) {
  // out starts empty, so an empty input or a failed copy leaves no pointer into the input. Partial
  // allocations stay in the pool until it is recycled or emptied.
  out = amqp_empty_table;
  if (in.num_entries <= 0) return true;
  auto* copy = static_cast<amqp_table_entry_t*>(
      amqp_pool_alloc(pool, sizeof(amqp_table_entry_t) * static_cast<size_t>(in.num_entries)));
  if (copy == nullptr) return false;
  for (int i = 0; i < in.num_entries; ++i) {
    // Keys go through CloneBytes, so an empty key becomes amqp_empty_bytes instead of being
    // refused.
    if (!CloneBytes(pool, in.entries[i].key, copy[i].key) ||
        !CloneValue(pool, in.entries[i].value, copy[i].value, depth)) {
      return false;
    }
  }
  out = amqp_table_t{in.num_entries, copy};
  return true;
}

}  // namespace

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
    // The old copies are dropped while the blocks are kept for the new ones.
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
  props_ = source;
  auto copy = [&](amqp_bytes_t& field, amqp_flags_t flag) {
    // An unset flag or zero length clears the field to null, so no pointer into the source
    // remains.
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
    // Headers start at depth 1, and pool exhaustion is raised as bad_alloc, as for the string
    // fields.
    if (!CloneTable(&pool_, source.headers, cloned, 1)) throw std::bad_alloc();
    props_.headers = cloned;
  } else {
    props_.headers = amqp_table_t{0, nullptr};
  }
}

// ---------------------------------------------------------------------------------------

std::optional<ReceivedMessage> DeliveryStream::Receive() {
  std::unique_lock lock(mu_);
  // The predicate guards against spurious wake-ups; the wait ends only on a message or an end.
  ready_.wait(lock, [&] { return ended_ || !items_.empty(); });
  // Empty comes back only when the stream has ended and holds nothing. After End the buffered
  // messages still drain first, while Lose has already cleared them.
  if (items_.empty()) return std::nullopt;
  ReceivedMessage m = std::move(items_.front());
  items_.pop_front();
  return m;
}

Error DeliveryStream::EndReason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

void DeliveryStream::Push(ReceivedMessage message) {
  {
    std::lock_guard lock(mu_);
    // Once the stream has ended, messages that arrive later are dropped and never reach Receive.
    if (ended_) return;
    items_.push_back(std::move(message));
  }
  ready_.notify_one();
}

void DeliveryStream::End(Error reason) {
  {
    std::lock_guard lock(mu_);
    // A repeated End keeps the first reason.
    if (ended_) return;
    ended_ = true;
    reason_ = std::move(reason);
  }
  // notify_all so that every blocked Receive returns empty.
  ready_.notify_all();
}

void DeliveryStream::Lose(Error reason) {
  {
    std::lock_guard lock(mu_);
    // A stream that ended by cancellation may still hold deliveries: they go too.
    if (!ended_) reason_ = std::move(reason);
    ended_ = true;
    // lost_ is set even after End, so Lost() reports that nothing received can be settled any
    // more.
    lost_ = true;
    items_.clear();
  }
  ready_.notify_all();
}

bool DeliveryStream::Lost() const {
  std::lock_guard lock(mu_);
  return lost_;
}

}  // namespace skelvar::queue
