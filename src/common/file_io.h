// Whole-file reads and whole-buffer writes on descriptors, with Go's error texts
// ("open PATH: no such file or directory"), so every reader and writer of the tree reports
// failures alike and retries interrupted calls alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skelvar {

// Opens `path` read-only and close-on-exec. Error: "open PATH: <errno text>".
Result<int> OpenForReading(const std::string& path);

// Everything `fd` yields until end of file; `path` names it in the error
// ("read PATH: <errno text>"). Does not close `fd`.
Result<std::string> ReadAll(int fd, std::string_view path);

// The whole content of the file at `path`, like Go's os.ReadFile.
Result<std::string> ReadFile(const std::string& path);

// How far WriteAll got: `written` bytes reached the descriptor, and `err` is the errno value
// that stopped it (0 when every byte was written).
struct WriteOutcome {
  size_t written = 0;
  int err = 0;
};

// Writes all of `data` to `fd`, continuing after partial writes and EINTR. Stops at the
// first other failure: on a non-blocking descriptor that may be EAGAIN, with the rest left
// for the caller. A write that accepts nothing counts as EIO rather than spinning.
WriteOutcome WriteAll(int fd, std::string_view data);

}  // namespace skelvar
