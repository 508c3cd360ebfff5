// A command: the launch description of one run of the executable. Builders make one per
// message; the launcher starts it. A command owns the descriptors it carries and closes them
// when it is dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "processing/writer.h"

namespace skelvar::processing {

// An owned file descriptor; -1 when empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Command {
  // Program name (looked up in PATH when it has no slash) or path.
  std::string path;
  // The arguments after the program name.
  std::vector<std::string> args;
  // "NAME=value" entries, a copy of the service's environment taken at build time.
  std::vector<std::string> env;
  // Fed to standard input while the child runs; none means the null device.
  std::optional<std::string> input;
  // Passed to the child as descriptor 3 (pipe mode): the read end of the metadata pipe.
  UniqueFd extra_file;
  // When the metadata did not fit into the pipe at build time: the write end and the bytes
  // still to be written, fed while the child runs and then closed.
  UniqueFd extra_file_writer;
  std::string extra_file_pending;
  // Output sinks; a stream without a sink is collected (both unset) or goes to the null
  // device (the other one set).
  std::shared_ptr<Writer> output;
  std::shared_ptr<Writer> error_output;
};

// The environment executables get: a copy of the service's own, taken now, without the
// broker credentials (kAmqpUserEnv, kAmqpPasswordEnv): a worker has no business with them,
// and it may log its environment or run code its message chose.
std::vector<std::string> ExecutableEnvironment();

}  // namespace skelvar::processing
