// Reads one request head for a connection and counts (discards) its body, within the limits
// below. Used on the connection's loop.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "http/head_charge.h"
#include "http/http_request.h"

namespace skelvar::http::conn {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// The largest request head (request line and fields) taken, as Go's servers take; larger
// ones get 431. It also bounds what an unfinished head holds: a read buffer of at most
// kHeadLimit + kReadChunk.
inline constexpr size_t kHeadLimit = 1 << 20;
// Fields one head may have; more get 431. Go takes any number within kHeadLimit, so this
// is set far above what any client sends: the budget bounds the memory, this the work of
// one head.
inline constexpr size_t kMaxHeadFields = 1000;
// A body nobody reads is discarded after the answer up to this size; a longer one closes
// the connection instead, so that a client cannot keep the server reading for nothing.
inline constexpr uint64_t kBodyDiscardLimit = 1 << 20;

// Reads one request head into an HttpRequest and counts (discards) its body. Fields are kept
// in our own strings, not in Beast's field table, which throws on a field over 64 KiB. What
// the parsed request takes is charged to `charge` as it grows: Beast hands the fields over
// only once the whole head is in the buffer, and then all at once.
class RequestReader final : public bhttp::basic_parser<true> {
 public:
  explicit RequestReader(HeadCharge& charge);

  // The request read, once the head is done; the reader keeps none of it.
  HttpRequest TakeRequest() { return std::move(request_); }
  // Once the head is done: a declared length beyond kBodyDiscardLimit puts the body over
  // the limit before a byte of it is read.
  void CheckDeclaredLength();
  // The body is longer than kBodyDiscardLimit: the connection ends after the answer.
  bool BodyOverLimit() const { return body_over_limit_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, beast::string_view, int, error_code& ec) override;
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return Discard(body.size(), ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return Discard(body.size(), ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t Discard(size_t n, error_code& ec);

  HeadCharge& charge_;
  HttpRequest request_;
  bool body_over_limit_ = false;
  size_t fields_ = 0;
  uint64_t body_seen_ = 0;
};

}  // namespace skelvar::http::conn
