// What an HttpServer is told beyond its address and handler: a plain record of settings,
// filled by the composition root (and by GuardRoutes for TLS and logins) before the server
// is built.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "http/http_request.h"

namespace boost::asio::ssl {
class context;
}

namespace skelvar::http {

// Requests whose serial step (a login's bcrypt, tens of milliseconds) may wait for its turn
// at once by default: about a second of waiting, so that a flood of logins neither holds
// their requests without end nor keeps a right login waiting for minutes.
inline constexpr size_t kSerialBacklog = 16;

struct ServerOptions {
  // A request (its head, and the body the server discards) must arrive within this.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(60);
  // A kept-alive connection waits this long for its next request.
  std::chrono::nanoseconds idle_timeout = std::chrono::minutes(3);
  // An answer must be sent within this from its first byte, or its connection closes, so
  // that a client that stops reading cannot hold a thread; zero or less: no limit.
  std::chrono::nanoseconds write_timeout = std::chrono::minutes(3);
  // Serves HTTPS when set: called once per accepted connection, so that a context rebuilt
  // from renewed certificate files takes effect for new connections. A null context refuses
  // the connection. Plain HTTP sent to this port is answered 400 in plain text.
  std::function<std::shared_ptr<boost::asio::ssl::context>()> tls;
  // Slow work a request needs before its handler, such as a login to check with bcrypt:
  // what it returns for a request (nothing for most) runs first, on a thread of its own, one
  // request at a time, so that it holds up neither the loops nor the handler pool and takes
  // at most one core. The request then goes on as any other. The request stays, unchanged,
  // until the step has run, so the step may refer to it. A step whose client has closed or
  // reset its connection meanwhile does not run.
  std::function<std::function<void()>(const HttpRequest&)> serial_step;
  // Requests whose step may wait for its turn at once; more are answered 503 with
  // Retry-After at once (and logged at most once a second).
  size_t serial_backlog = kSerialBacklog;
};

}  // namespace skelvar::http
