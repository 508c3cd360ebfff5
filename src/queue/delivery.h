// One received message as the rest of the service sees it: its body, two plain metadata
// records and the three ways of settling it. The broker adaptor implements Delivery over
// rabbitmq-c; tests implement it in memory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"

namespace skelvar {
class JsonWriter;
}

namespace skelvar::queue {

// Headers nest tables and arrays as deep as a frame allows (tens of thousands of levels).
// Every step that walks them recurses, so a value nested deeper than this is not carried:
// it becomes TooDeep, whose JSON form fails as a NaN's does, and the message is refused
// like any other whose metadata cannot be written. The top-level values are at depth 1.
inline constexpr int kMaxFieldNesting = 1000;

// An AMQP field value (headers). The alternatives are the field types of a table, each
// with one JSON form (see WriteFieldValueJson). rabbitmq-c kinds that have no alternative
// of their own are widened: I8 and U8 -> octet (the same bits), U16 -> int32_t,
// U32 -> int64_t, U64 -> int64_t (the same bits), UTF-8 strings -> std::string.
struct FieldValue {
  struct Void {};
  struct Decimal {
    uint8_t scale = 0;
    int32_t value = 0;
  };
  // Seconds since the Unix epoch.
  struct Timestamp {
    int64_t unix_seconds = 0;
  };
  // A byte array ('x'); its JSON form is base64, unlike String.
  struct Bytes {
    std::string data;
  };
  // A value below kMaxFieldNesting levels, left out.
  struct TooDeep {};
  using Array = std::vector<FieldValue>;
  // Sorted by byte order of the keys (std::string compares as unsigned bytes), which is
  // the member order of the JSON form.
  using Table = std::map<std::string, FieldValue>;

  using Storage = std::variant<Void,         // V
                               bool,         // t
                               uint8_t,      // b (octet)
                               int16_t,      // s
                               int32_t,      // I
                               int64_t,      // l
                               float,        // f
                               double,       // d
                               Decimal,      // D
                               std::string,  // S
                               Array,        // A
                               Timestamp,    // T
                               Table,        // F
                               Bytes,        // x
                               TooDeep>;
  Storage value;

  FieldValue() = default;
  template <typename T>
  FieldValue(T v) : value(std::move(v)) {}              // NOLINT(google-explicit-constructor)
  FieldValue(const char* s) : value(std::string(s)) {}  // NOLINT(google-explicit-constructor)
};

using FieldTable = FieldValue::Table;

// The message's basic properties. Absent texts are empty, absent numbers 0.
struct Properties {
  std::optional<FieldTable> Headers;  // "application_headers"; none -> null
  std::string ContentType;            // "content_type"
  std::string ContentEncoding;        // "content_encoding"
  uint8_t DeliveryMode = 0;           // "delivery_mode"
  uint8_t Priority = 0;               // "priority"
  std::string CorrelationID;          // "correlation_id"
  std::string ReplyTo;                // "reply_to"
  std::string Expiration;             // "expiration"
  std::string MessageID;              // "message_id"
  // Seconds since the Unix epoch; kGoZeroTimeUnix (year 1) when the message has none.
  int64_t Timestamp = kGoZeroTimeUnix;  // "timestamp"
  std::string Type;                     // "type"
  std::string UserID;                   // "user_id"
  std::string AppID;                    // "app_id"

  bool HasTimestamp() const { return Timestamp != kGoZeroTimeUnix; }
};

// The basic.deliver fields of the message.
struct Info {
  uint32_t MessageCount = 0;  // "message_count"; always 0 for consumed messages
  std::string ConsumerTag;    // "consumer_tag"
  uint64_t DeliveryTag = 0;   // "delivery_tag"
  bool Redelivered = false;   // "redelivered"
  std::string Exchange;       // "exchange"
  std::string RoutingKey;     // "routing_key"
};

class Delivery {
 public:
  virtual ~Delivery() = default;
  // basic.ack with multiple set.
  virtual Error Ack() = 0;
  // The body exactly as received; valid as long as the delivery.
  virtual std::string_view Body() const = 0;
  virtual queue::Info Info() const = 0;
  // basic.nack with multiple set.
  virtual Error Nack(bool requeue) = 0;
  virtual queue::Properties Properties() const = 0;
  // basic.reject (no multiple flag).
  virtual Error Reject(bool requeue) = 0;
};

// JSON forms of the records, compact and Go-compatible. They fail (and leave `out` in an
// unspecified state) for a value JSON cannot hold: a NaN or infinite float, or a time
// outside the years 0 to 9999.
Error WriteFieldValueJson(JsonWriter& out, const FieldValue& value);
Error WritePropertiesJson(JsonWriter& out, const Properties& properties);
Error WriteInfoJson(JsonWriter& out, const Info& info);
Result<std::string> PropertiesJson(const Properties& properties);
Result<std::string> InfoJson(const Info& info);

}  // namespace skelvar::queue
