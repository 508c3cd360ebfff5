// The exporter's icon at "/favicon.ico": a 32x32, 32-bit ICO (a blue disc with three white
// bars), drawn by our own code once and served as the same bytes for every request.
#pragma once

#include <string>
#include <string_view>

#include "http/http_request.h"
#include "http/response_writer.h"

namespace skelvar::http {

// The icon file: 4,286 bytes (header, one directory entry, a 40-byte bitmap header,
// 4,096 bytes of BGRA pixels bottom-up, the 128-byte transparency mask).
const std::string& FaviconBytes();

class favicon {
 public:
  explicit favicon(std::string body) : body(std::move(body)) {}
  // "image/x-icon", status 200, the bytes; method and headers are not looked at.
  void ServeHTTP(ResponseWriter& w, const HttpRequest& r) const;

 private:
  std::string body;
};

}  // namespace skelvar::http
