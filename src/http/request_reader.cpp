#include "http/request_reader.h"

#include <limits>
#include <string>

namespace skelvar::http::conn {

RequestReader::RequestReader(HeadCharge& charge) : charge_(charge) {
  header_limit(kHeadLimit);
  // Bodies are discarded, never stored (see Discard). Not boost::none: Beast 1.74 compares
  // the length against the empty optional and refuses every body.
  body_limit(std::numeric_limits<std::uint64_t>::max());
  eager(false);  // stop after the head, so that the handler runs first
}

void RequestReader::CheckDeclaredLength() {
  if (auto length = content_length(); length && *length > kBodyDiscardLimit)
    body_over_limit_ = true;
}

void RequestReader::on_request_impl(bhttp::verb, beast::string_view method,
                                    beast::string_view target, int version, error_code& ec) {
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  request_.version = version >= 11 ? 11 : 10;
  if (!charge_.AddParsed(HeapBytes(request_.method) + HeapBytes(request_.target)))
    ec = bhttp::error::header_limit;
}

void RequestReader::on_response_impl(int, beast::string_view, int, error_code& ec) {
  ec = bhttp::error::bad_method;
}

void RequestReader::on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                                  error_code& ec) {
  if (++fields_ > kMaxHeadFields) {
    ec = bhttp::error::header_limit;
    return;
  }
  const auto& all = request_.headers.All();
  const size_t slots = all.capacity();
  request_.headers.Add(std::string(name), std::string(value));
  size_t cost = HeapBytes(all.back().first) + HeapBytes(all.back().second);
  // A table that grew has freed its old block.
  constexpr size_t kSlot = sizeof(all.back());
  cost += HeapBlock(all.capacity() * kSlot) - HeapBlock(slots * kSlot);
  if (!charge_.AddParsed(cost)) ec = bhttp::error::header_limit;
}

size_t RequestReader::Discard(size_t n, error_code& ec) {
  body_seen_ += n;
  if (body_seen_ > kBodyDiscardLimit) {
    body_over_limit_ = true;
    ec = bhttp::error::body_limit;
  }
  return n;
}

}  // namespace skelvar::http::conn
