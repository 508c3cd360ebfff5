/*
 * Implements the descriptor helpers with errno-based errors. ReadFile opens through
 * OpenForReading, drains through ReadAll and then closes the descriptor whether or not the read
 * failed. WriteAll loops until every byte is accepted or a failure stops it.
 */
#include "common/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace skelvar {

Result<int> OpenForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  return fd;
}

Result<std::string> ReadAll(int fd, std::string_view path) {
  std::string content;
  // Reads in 64 KiB chunks until read returns 0, retrying EINTR; any other error drops what was
  // read so far.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + std::string(path));
    }
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  Result<int> fd = OpenForReading(path);
  if (!fd.ok()) return fd.error();
  Result<std::string> content = ReadAll(*fd, path);
  ::close(*fd);
  return content;
}

WriteOutcome WriteAll(int fd, std::string_view data) {
  WriteOutcome outcome;
  while (outcome.written < data.size()) {
    ssize_t n = ::write(fd, data.data() + outcome.written, data.size() - outcome.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      outcome.err = errno;
      return outcome;
    }
    // A write that returns 0 would never advance `written` and the loop would spin, so it ends as
    // EIO.
    if (n == 0) {
      outcome.err = EIO;
      return outcome;
    }
    outcome.written += static_cast<size_t>(n);
  }
  return outcome;
}

}  // namespace skelvar
