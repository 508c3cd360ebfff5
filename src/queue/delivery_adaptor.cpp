/*
 * Turns a message as rabbitmq-c decoded it into the service's records, and settles it on the
 * channel it came on. ConvertProperties copies each basic property only when its flag is set;
 * otherwise it leaves the empty text, 0 or kGoZeroTimeUnix. Headers go through ConvertTableAt and
 * ConvertFieldValueAt, which recurse and carry a depth count. DeliveryAdaptor builds Info and
 * Properties anew on each call and sends every settlement through the message's settler, counting
 * those that fail.
 */
#include "queue/delivery_adaptor.h"

#include "queue/amqp/errors.h"
#include "queue/amqp/field_table.h"

namespace skelvar::queue {

namespace {

// An unflagged field yields an empty string, whatever its bytes hold.
std::string TextIf(const amqp_basic_properties_t& p, amqp_flags_t flag, amqp_bytes_t b) {
  return (p._flags & flag) ? amqp::BytesToString(b) : std::string();
}

FieldTable ConvertTableAt(const amqp_table_t& table, int depth);

FieldValue ConvertFieldValueAt(const amqp_field_value_t& v, int depth) {
  // The depth is checked before the kind, so any value past the limit, scalar or not, becomes
  // TooDeep. Example: in headers {a: [{b: 1}]}, a is at depth 1, the table inside the array is at
  // depth 2 and b is at depth 3.
  if (depth > kMaxFieldNesting) return FieldValue(FieldValue::TooDeep{});
  switch (v.kind) {
    case AMQP_FIELD_KIND_BOOLEAN:
      return FieldValue(static_cast<bool>(v.value.boolean));
    case AMQP_FIELD_KIND_I8:
      // The signed byte keeps its bits, so -1 is stored as 255.
      return FieldValue(static_cast<uint8_t>(v.value.i8));
    case AMQP_FIELD_KIND_U8:
      return FieldValue(static_cast<uint8_t>(v.value.u8));
    case AMQP_FIELD_KIND_I16:
      return FieldValue(static_cast<int16_t>(v.value.i16));
    case AMQP_FIELD_KIND_U16:
      return FieldValue(static_cast<int32_t>(v.value.u16));
    case AMQP_FIELD_KIND_I32:
      return FieldValue(static_cast<int32_t>(v.value.i32));
    case AMQP_FIELD_KIND_U32:
      return FieldValue(static_cast<int64_t>(v.value.u32));
    case AMQP_FIELD_KIND_I64:
      return FieldValue(static_cast<int64_t>(v.value.i64));
    case AMQP_FIELD_KIND_U64:
      // The bits are kept, so a value of 2^63 or more reads as negative: 2^64-1 becomes -1.
      return FieldValue(static_cast<int64_t>(v.value.u64));
    case AMQP_FIELD_KIND_F32:
      return FieldValue(v.value.f32);
    case AMQP_FIELD_KIND_F64:
      return FieldValue(v.value.f64);
    case AMQP_FIELD_KIND_DECIMAL:
      return FieldValue(FieldValue::Decimal{v.value.decimal.decimals,
                                            static_cast<int32_t>(v.value.decimal.value)});
    case AMQP_FIELD_KIND_UTF8:
      return FieldValue(amqp::BytesToString(v.value.bytes));
    case AMQP_FIELD_KIND_ARRAY: {
      FieldValue::Array out;
      out.reserve(static_cast<size_t>(v.value.array.num_entries));
      for (int i = 0; i < v.value.array.num_entries; ++i) {
        out.push_back(ConvertFieldValueAt(v.value.array.entries[i], depth + 1));
      }
      return FieldValue(std::move(out));
    }
    case AMQP_FIELD_KIND_TIMESTAMP:
      return FieldValue(FieldValue::Timestamp{static_cast<int64_t>(v.value.u64)});
    case AMQP_FIELD_KIND_TABLE:
      return FieldValue(ConvertTableAt(v.value.table, depth + 1));
    case AMQP_FIELD_KIND_BYTES:
      return FieldValue(FieldValue::Bytes{amqp::BytesToString(v.value.bytes)});
    case AMQP_FIELD_KIND_VOID:
    default:
      return FieldValue(FieldValue::Void{});
  }
}

// Entries get `depth` unchanged, because the caller has already added the table's level.
// ConvertTable starts at 1, so top-level headers are at depth 1.
FieldTable ConvertTableAt(const amqp_table_t& table, int depth) {
  FieldTable out;
  for (int i = 0; i < table.num_entries; ++i) {
    // A repeated key keeps its last value, as a decoded table map does.
    out.insert_or_assign(amqp::BytesToString(table.entries[i].key),
                         ConvertFieldValueAt(table.entries[i].value, depth));
  }
  return out;
}

}  // namespace

FieldValue ConvertFieldValue(const amqp_field_value_t& value) {
  return ConvertFieldValueAt(value, 1);
}

FieldTable ConvertTable(const amqp_table_t& table) { return ConvertTableAt(table, 1); }

queue::Properties ConvertProperties(const amqp_basic_properties_t& p) {
  queue::Properties out;
  // Headers stay nullopt when the flag is clear, and the JSON form then writes null rather than an
  // empty table.
  if (p._flags & AMQP_BASIC_HEADERS_FLAG) out.Headers = ConvertTable(p.headers);
  out.ContentType = TextIf(p, AMQP_BASIC_CONTENT_TYPE_FLAG, p.content_type);
  out.ContentEncoding = TextIf(p, AMQP_BASIC_CONTENT_ENCODING_FLAG, p.content_encoding);
  if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) out.DeliveryMode = p.delivery_mode;
  if (p._flags & AMQP_BASIC_PRIORITY_FLAG) out.Priority = p.priority;
  out.CorrelationID = TextIf(p, AMQP_BASIC_CORRELATION_ID_FLAG, p.correlation_id);
  out.ReplyTo = TextIf(p, AMQP_BASIC_REPLY_TO_FLAG, p.reply_to);
  out.Expiration = TextIf(p, AMQP_BASIC_EXPIRATION_FLAG, p.expiration);
  out.MessageID = TextIf(p, AMQP_BASIC_MESSAGE_ID_FLAG, p.message_id);
  // Without the flag the Go zero time stays, so HasTimestamp is false.
  if (p._flags & AMQP_BASIC_TIMESTAMP_FLAG) out.Timestamp = static_cast<int64_t>(p.timestamp);
  out.Type = TextIf(p, AMQP_BASIC_TYPE_FLAG, p.type);
  out.UserID = TextIf(p, AMQP_BASIC_USER_ID_FLAG, p.user_id);
  out.AppID = TextIf(p, AMQP_BASIC_APP_ID_FLAG, p.app_id);
  return out;
}

// Passes the error through unchanged. Only a failed settlement is counted, and only when counters
// were given.
Error DeliveryAdaptor::Counted(Error settled) {
  if (settled && counters_ != nullptr) counters_->SettleFailed();
  return settled;
}

Error DeliveryAdaptor::Ack() {
  // A message with no settler cannot be settled, and that also counts as a failed settlement.
  if (!message_.settler) return Counted(amqp::ErrDeliveryNotInitialized());
  // With multiple set, the broker settles this delivery and every earlier unsettled one on the
  // channel.
  return Counted(message_.settler->Ack(message_.delivery_tag, true));
}

Error DeliveryAdaptor::Nack(bool requeue) {
  if (!message_.settler) return Counted(amqp::ErrDeliveryNotInitialized());
  return Counted(message_.settler->Nack(message_.delivery_tag, true, requeue));
}

Error DeliveryAdaptor::Reject(bool requeue) {
  if (!message_.settler) return Counted(amqp::ErrDeliveryNotInitialized());
  // Reject has no multiple flag, so only this delivery is settled.
  return Counted(message_.settler->Reject(message_.delivery_tag, requeue));
}

queue::Info DeliveryAdaptor::Info() const {
  queue::Info info;
  // Always 0, because basic.deliver carries no message count.
  info.MessageCount = 0;
  info.ConsumerTag = message_.consumer_tag;
  info.DeliveryTag = message_.delivery_tag;
  info.Redelivered = message_.redelivered;
  info.Exchange = message_.exchange;
  info.RoutingKey = message_.routing_key;
  return info;
}

queue::Properties DeliveryAdaptor::Properties() const {
  // Converted again on each call, headers included.
  return ConvertProperties(message_.properties.get());
}

}  // namespace skelvar::queue
