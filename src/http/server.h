// An HTTP/1.x server on Boost.Beast and Asio: an io_context per core (up to four) serves the
// connections; keep-alive, pipelining, 100-continue, graceful shutdown. Limits: a request
// head of at most 1 MiB (431 beyond); a body is never given to handlers and is discarded
// after the answer up to 1 MiB, beyond which the connection closes after the answer.
// ListenAndServe blocks one thread; Shutdown and WaitListening may be called from others.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "http/handler.h"
#include "http/server_options.h"

namespace skelvar::http {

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
  // Constant after construction.
  std::string address_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace skelvar::http
