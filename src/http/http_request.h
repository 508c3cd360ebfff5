// A request as handlers see it: a plain value, filled by the connection that read it (or by
// a test) and read-only for the handlers, which may run on any thread. The server reads no
// body for them: it discards the body after the answer (see HttpServer).
#pragma once

#include <string>
#include <string_view>

#include "http/headers.h"

namespace skelvar::http {

struct HttpRequest {
  std::string method;
  std::string target;  // as received, query included
  std::string path;    // target without the query, percent-decoded
  Headers headers;
  int version = 11;            // 10 = HTTP/1.0, 11 = HTTP/1.1
  std::string remote_address;  // "ip:port" of the peer, empty when unknown

  std::string Header(std::string_view name) const { return headers.Get(name); }
};

}  // namespace skelvar::http
