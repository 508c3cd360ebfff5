// A ResponseWriter that keeps what a handler wrote, for handler tests.
#pragma once

#include <map>
#include <string>

#include "http/http_request.h"
#include "http/response_writer.h"

namespace skelvar::http::testing {

// Keeps only the first status: once status is set, later headers and status codes are ignored,
// while body writes still append and are counted.
class RecordingWriter : public ResponseWriter {
 public:
  void SetHeader(std::string name, std::string value) override {
    if (status == 0) headers[name] = value;
  }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  skelvar::Error Write(std::string_view data) override {
    // A first Write with no status yet records 200.
    if (status == 0) status = 200;
    body += data;
    ++writes;
    return {};
  }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }

  int status = 0;  // 0 until a status was sent
  std::map<std::string, std::string> headers;
  std::string body;
  int writes = 0;
};

// Sets both target and path to the same text; a query string is not split off.
inline HttpRequest Get(std::string path) {
  HttpRequest r;
  r.method = "GET";
  r.target = path;
  r.path = std::move(path);
  return r;
}

}  // namespace skelvar::http::testing
