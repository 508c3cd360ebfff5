// The ResponseWriter a connection gives its handler, and the Date header it stamps answers
// with. A writer is used by the one thread that runs its handler.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/headers.h"
#include "http/response_writer.h"

namespace skelvar::http::conn {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

// An answer up to this size goes out whole with a Content-Length; a longer one from a
// pool thread streams (chunked on HTTP/1.1, ended by the close on HTTP/1.0).
inline constexpr size_t kStreamThreshold = 64 << 10;

// The Date header value of the current second (RFC 1123, GMT).
const std::string& HttpDate();

// Collects a handler's answer. On the loop it holds the whole answer; on a pool thread it
// streams through its Sink once the answer outgrows kStreamThreshold.
class ConnWriter final : public ResponseWriter {
 public:
  // Sends on the connection's loop and waits for the result (called on a pool thread).
  class Sink {
   public:
    virtual error_code SendHead(bhttp::response<bhttp::empty_body>& head) = 0;
    virtual error_code SendBody(std::string_view data, bool chunked) = 0;
    virtual error_code SendLastChunk() = 0;

   protected:
    ~Sink() = default;
  };

  ConnWriter(int version, bool head, bool keep_alive, Sink* sink)
      : version_(version), head_(head), keep_alive_(keep_alive), sink_(sink) {}

  void SetHeader(std::string name, std::string value) override;
  void WriteHeader(int status) override;
  skelvar::Error Write(std::string_view data) override;

  bool Streamed() const { return streaming_; }
  bool Failed() const { return static_cast<bool>(failed_); }
  // After a streamed answer: may the connection carry another request?
  bool KeepAlive() const { return keep_alive_ && !failed_; }
  // Ends a streamed answer (on the handler's thread).
  void EndStream();
  // The whole answer of a writer that never streamed; `stopping` forbids keep-alive.
  bhttp::response<bhttp::string_body> TakeResponse(bool stopping);

 private:
  bool BodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }
  template <class Body>
  void FillHead(bhttp::response<Body>& res, bool streaming);
  void StartStreaming();
  void Send(std::string_view data);

  int version_;
  bool head_;
  bool keep_alive_;
  Sink* sink_;
  int status_ = 0;
  Headers headers_;
  std::string buffer_;
  size_t written_ = 0;
  bool streaming_ = false;
  skelvar::Error failed_;
};

}  // namespace skelvar::http::conn
