// A minimal HTTP/1.1 client for process-level tests: one GET per connection on loopback,
// with a bound on the whole exchange, so that a hung server fails the case, not the binary.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

namespace skelvar::testing {

// A minimal HTTP/1.1 GET on 127.0.0.1:port: the status code and body, or an error.
struct HttpAnswer {
  int status = 0;
  std::string headers;
  std::string body;
};
// `headers`: further request header lines, each ending in CRLF.
Result<HttpAnswer> HttpGet(int port, const std::string& target,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5),
                           const std::string& headers = "");

}  // namespace skelvar::testing
