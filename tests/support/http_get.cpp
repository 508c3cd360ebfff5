/*
 * Makes one bounded HTTP GET on loopback. It connects, sends the request with Connection: close,
 * and reads until the server closes or the deadline passes, then splits status, head and body. The
 * head and body are separated only at the first blank line.
 */
#include "support/http_get.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/loopback.h"

namespace skelvar::testing {

using namespace std::chrono_literals;

Result<HttpAnswer> HttpGet(int port, const std::string& target, std::chrono::milliseconds timeout,
                           const std::string& headers) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return Error::FromErrno(errno, "connect");
  std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process; a short send counts
  // as failure.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return Error::New("send failed");
  }
  std::string response;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline covers the whole read, across every poll and partial read.
    if (left <= 0ms) {
      ::close(fd);
      return Error::New("timed out reading the answer", ErrorKind::kTimeout);
    }
    pollfd pfd{fd, POLLIN, 0};
    // A poll timeout or error loops back, so the deadline check above ends the wait.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file (0) or a read error ends the answer, and parsing goes on with what arrived.
    if (n <= 0) break;
    response.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  HttpAnswer answer;
  size_t head_end = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos)
    return Error::New("malformed answer: " + response.substr(0, 200));
  // Offset 9 skips "HTTP/1.x " to the code: "HTTP/1.1 200 OK" gives 200.
  answer.status = std::atoi(response.c_str() + 9);
  // The head keeps the status line along with the header lines.
  answer.headers = response.substr(0, head_end);
  answer.body = response.substr(head_end + 4);
  // A chunked body is left as it came; callers here only look for texts in it.
  return answer;
}

}  // namespace skelvar::testing
