/*
 * Defines UniqueFd's move assignment and Reset, and ExecutableEnvironment, which copies the
 * process environment minus entries named exactly one of the two broker credential variables.
 */
#include "processing/command.h"

#include <unistd.h>

#include <string_view>

#include "queue/amqp/credentials.h"

extern char** environ;

namespace skelvar::processing {

Writer::~Writer() = default;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::vector<std::string> ExecutableEnvironment() {
  auto secret = [](std::string_view entry) {
    for (std::string_view name : {queue::amqp::kAmqpUserEnv, queue::amqp::kAmqpPasswordEnv}) {
      // Only the exact name followed by '=' matches: for a name FOO, "FOO=x" is dropped, but
      // "FOOBAR=x" and a bare "FOO" are kept.
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
          entry[name.size()] == '=') {
        return true;
      }
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!secret(*e)) env.emplace_back(*e);
  }
  return env;
}

}  // namespace skelvar::processing
