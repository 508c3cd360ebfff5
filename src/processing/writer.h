// A byte sink, the shape of Go's io.Writer: the command output logs and the output sinks of
// a command are writers.
#pragma once

#include <string_view>

#include "common/error.h"

namespace skelvar::processing {

class Writer {
 public:
  virtual ~Writer();
  // Writes all of `data` or fails.
  virtual Error Write(std::string_view data) = 0;
};

}  // namespace skelvar::processing
