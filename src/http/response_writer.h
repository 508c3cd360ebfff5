// Where a handler writes its answer; one writer per request, used by the thread that runs
// its handler. Kept free of Boost so that handlers and their tests do not pull in the
// server's machinery.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace skelvar::http {

// Headers may be set until the status is sent.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetHeader(std::string name, std::string value) = 0;
  // The first call wins; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Sends status 200 first when no status was sent. Fails when the client is gone.
  virtual skelvar::Error Write(std::string_view data) = 0;
};

}  // namespace skelvar::http
