// The HTTP vocabulary every handler of the exporter speaks: the incoming request, the
// response writer, handlers and the middleware `Request` of the metrics path. Kept free of
// Boost so that handlers and their tests do not pull in the server's machinery.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace boost::asio::ssl {
class context;
}

namespace skelvar::http {

// Header names compare without regard to letter case; a name may repeat.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  // The first value, or empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of that name, in arrival order.
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request as handlers see it. The server reads no body for them: it discards the body
// after the answer (see HttpServer).
struct HttpRequest {
  std::string method;
  std::string target;  // as received, query included
  std::string path;    // target without the query, percent-decoded
  Headers headers;
  int version = 11;           // 10 = HTTP/1.0, 11 = HTTP/1.1
  std::string remote_address;  // "ip:port" of the peer, empty when unknown

  std::string Header(std::string_view name) const { return headers.Get(name); }
};

// Where a handler writes its answer. Headers may be set until the status is sent.
class ResponseWriter {
 public:
  virtual ~ResponseWriter();
  virtual void SetHeader(std::string name, std::string value) = 0;
  // The first call wins; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Sends status 200 first when no status was sent. Fails when the client is gone.
  virtual skelvar::Error Write(std::string_view data) = 0;
};

using Handler = std::function<void(ResponseWriter&, const HttpRequest&)>;

struct Request;
using HandlerFunc = std::function<void(Request&)>;

// One request on the metrics path as the middleware chain sees it. (The incoming request
// is `Req`, the writer `Writer`: a member cannot share its class's name.)
struct Request {
  const HttpRequest* Req = nullptr;
  ResponseWriter* Writer = nullptr;
  // Set by a step to stop the chain; its text becomes the body written by Fail.
  skelvar::Error Failure;
  std::vector<HandlerFunc> handlers;

  // Answers a stopped request: "text/html", `status`, the text of Failure, no line break.
  void Fail(int status);
};

// The plain-text error reply: `status`, "text/plain; charset=utf-8", "nosniff", and the
// message followed by a line break.
void PlainError(ResponseWriter& w, std::string_view message, int status);

// Matches the request path against the registered patterns: exact match first, then the
// longest pattern ending in "/" that prefixes the path; everything else goes to "/".
class Router {
 public:
  // Refuses an empty pattern, one not beginning with "/", a repeated pattern, or a missing
  // handler.
  skelvar::Error Handle(std::string pattern, Handler handler);
  // Answers 404 "404 page not found" when nothing (not even "/") takes the path.
  void Serve(ResponseWriter& w, const HttpRequest& r) const;
  // The pattern that takes `path`, or empty text.
  std::string Match(std::string_view path) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

// Tells which requests the server may answer on its event loop: those whose handler
// answers at once and never blocks. Every other request runs on the server's small pool of
// handler threads.
using QuickRequest = std::function<bool(const HttpRequest&)>;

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

// An HTTP/1.x server on Boost.Beast and Asio: an io_context per core (up to four) serves the
// connections; keep-alive, pipelining, 100-continue, graceful shutdown. Limits: a request
// head of at most 1 MiB (431 beyond); a body is never given to handlers and is discarded
// after the answer up to 1 MiB, beyond which the connection closes after the answer.
class HttpServer {
 public:
  HttpServer(std::string address /* host:port */, Handler handler, QuickRequest quick = {},
             ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  const std::string& Address() const { return address_; }
  // Listens and serves; blocks until the listener closes. After Shutdown it returns an error
  // of kind kServerClosed while the open connections are still being finished.
  skelvar::Error ListenAndServe();
  // Stops accepting, closes idle connections and waits for active requests to finish.
  // Returns an error of kind kTimeout ("context deadline exceeded") when `deadline` passes
  // first.
  skelvar::Error Shutdown(std::chrono::steady_clock::time_point deadline);
  // Tests and benchmarks: the port actually bound (useful with port 0), 0 before listening.
  // Blocks until ListenAndServe has bound or failed, or `timeout` passes.
  int WaitListening(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::string address_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace skelvar::http
