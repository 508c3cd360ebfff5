// Decodes arbitrary bytes with rabbitmq-c's own field-table decoder, as the connection does
// for a message's headers, takes the other properties, the delivery fields and the body from
// the bytes after the table, and sends the message the way a received one goes: the
// properties copy of the received message, the delivery adaptor, both builders in every
// mode and the metadata writer. A crash, a leak, undefined behaviour, a leaked descriptor or
// a document that is not JSON is a finding.
//
// Input: an encoded field table (a 32-bit big-endian length, then the entries), then a byte
// that picks the properties present, then for each present text property and for the
// consumer tag, exchange and routing key a length byte and the text, then 8 bytes of the
// delivery tag, a byte with the delivery mode, the priority and the redelivered flag
// folded in, and the body (the rest).
#include <amqp.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "processing/builder.h"
#include "queue/amqp/message.h"
#include "queue/delivery_adaptor.h"

namespace {

using namespace skelvar;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  amqp_bytes_t Text() {
    // The length byte is read first, in a statement of its own: as two arguments of one
    // call, the order is unspecified, and g++ would take the room left before the read.
    const size_t want = Byte();
    const size_t n = std::min(want, size_ - pos_);
    amqp_bytes_t b{n, const_cast<uint8_t*>(data_ + pos_)};
    pos_ += n;
    return b;
  }
  std::string_view Rest() const {
    return {reinterpret_cast<const char*>(data_ + pos_), size_ - pos_};
  }
  void Skip(size_t n) { pos_ = std::min(size_, pos_ + n); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A strict JSON syntax check: what the builders write must parse.
class JsonCheck {
 public:
  explicit JsonCheck(std::string_view s) : s_(s) {}
  bool Document() { return Value(0) && i_ == s_.size(); }

 private:
  bool Value(int depth) {
    if (depth > 100000 || i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') return Container('}', depth, true);
    if (c == '[') return Container(']', depth, false);
    if (c == '"') return String();
    if (Word("true") || Word("false") || Word("null")) return true;
    return Number();
  }
  bool Container(char close, int depth, bool object) {
    ++i_;
    if (i_ < s_.size() && s_[i_] == close) return ++i_, true;
    for (;;) {
      if (object) {
        if (!String() || i_ >= s_.size() || s_[i_++] != ':') return false;
      }
      if (!Value(depth + 1) || i_ >= s_.size()) return false;
      char c = s_[i_++];
      if (c == close) return true;
      if (c != ',') return false;
    }
  }
  bool String() {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    for (++i_; i_ < s_.size(); ++i_) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        char e = s_[i_];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (++i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_])))
              return false;
          }
        } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          return false;
        }
      }
    }
    return false;
  }
  bool Word(const char* w) {
    size_t n = std::strlen(w);
    if (s_.substr(i_, n) != w) return false;
    i_ += n;
    return true;
  }
  bool Number() {
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    size_t digits = i_;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) ||
                              std::strchr(".eE+-", s_[i_]) != nullptr)) {
      ++i_;
    }
    return i_ > digits && i_ > start && std::isdigit(static_cast<unsigned char>(s_[digits]));
  }

  std::string_view s_;
  size_t i_ = 0;
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

int LowestFreeDescriptor() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Check(fd >= 0);
  ::close(fd);
  return fd;
}

void Build(processing::Builder& builder, const queue::Properties& p, const queue::Info& info,
           std::string_view body) {
  Result<processing::Command> cmd = builder.GetCommand(p, info, body);
  if (!cmd.ok()) Check(!cmd.error().text().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int lowest = LowestFreeDescriptor();
  amqp_pool_t pool;
  init_amqp_pool(&pool, 4096);
  amqp_basic_properties_t props{};
  size_t offset = 0;
  if (amqp_decode_table(amqp_bytes_t{size, const_cast<uint8_t*>(data)}, &pool, &props.headers,
                        &offset) == AMQP_STATUS_OK) {
    props._flags |= AMQP_BASIC_HEADERS_FLAG;
  } else {
    offset = std::min<size_t>(4, size);
  }
  Reader in(data, size);
  in.Skip(offset);
  uint8_t present = in.Byte();
  struct {
    amqp_flags_t flag;
    amqp_bytes_t* field;
  } texts[] = {
      {AMQP_BASIC_CONTENT_TYPE_FLAG, &props.content_type},
      {AMQP_BASIC_CONTENT_ENCODING_FLAG, &props.content_encoding},
      {AMQP_BASIC_CORRELATION_ID_FLAG, &props.correlation_id},
      {AMQP_BASIC_REPLY_TO_FLAG, &props.reply_to},
      {AMQP_BASIC_MESSAGE_ID_FLAG, &props.message_id},
      {AMQP_BASIC_TYPE_FLAG, &props.type},
      {AMQP_BASIC_USER_ID_FLAG, &props.user_id},
      {AMQP_BASIC_APP_ID_FLAG, &props.app_id},
  };
  for (size_t i = 0; i < 8; ++i) {
    if (present & (1u << i)) {
      props._flags |= texts[i].flag;
      *texts[i].field = in.Text();
    }
  }
  queue::amqp::ReceivedMessage message;
  auto text = [](amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); };
  message.consumer_tag = text(in.Text());
  message.exchange = text(in.Text());
  message.routing_key = text(in.Text());
  uint64_t tag = 0;
  for (int i = 0; i < 8; ++i) tag = tag << 8 | in.Byte();
  message.delivery_tag = tag;
  uint8_t mixed = in.Byte();
  if (mixed & 0x80) {
    props._flags |=
        AMQP_BASIC_TIMESTAMP_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_PRIORITY_FLAG;
    props.timestamp = tag;
    props.delivery_mode = mixed & 0x3;
    props.priority = (mixed >> 2) & 0xf;
  }
  message.redelivered = (mixed & 0x40) != 0;
  message.body = std::string(in.Rest());
  // The received message holds its own copy of the properties; the decoder's pool goes.
  message.properties = queue::amqp::MessageProperties(props);
  empty_amqp_pool(&pool);

  queue::DeliveryAdaptor d(std::move(message));
  queue::Properties p = d.Properties();
  queue::Info info = d.Info();
  std::string_view body = d.Body();

  Result<std::string> metadata = processing::MetadataDocument(p, info);
  if (metadata.ok()) Check(JsonCheck(*metadata).Document());
  Result<std::string> envelope = processing::PayloadEnvelope(p, info, body);
  if (envelope.ok()) Check(JsonCheck(*envelope).Document());
  // One JSON writer decides for both documents.
  Check(metadata.ok() == envelope.ok());

  for (int mode = 0; mode < 4; ++mode) {
    processing::ArgumentBuilder builder(/*Compressed=*/(mode & 2) != 0,
                                        /*WithMetadata=*/(mode & 1) != 0);
    builder.SetCommand("worker --flag");
    Build(builder, p, info, body);
  }
  processing::PipeBuilder pipe;
  pipe.SetCommand("worker");
  Build(pipe, p, info, body);
  // Every descriptor a pipe-mode command held is closed with it: the lowest free
  // descriptor is where it was.
  Check(LowestFreeDescriptor() == lowest);
  return 0;
}
