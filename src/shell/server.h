// Server: the one service object. Owns the exporter settings, the Prometheus registry the
// metrics path gathers, the middleware chain, the HTTP server and the exit event, and runs
// the set-up, serve and stop sequence of the process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/event.h"
#include "shell/settings.h"

namespace skelvar::http {
class HttpServer;
class ResponseWriter;
struct HttpRequest;
struct Request;
using HandlerFunc = std::function<void(Request&)>;
}  // namespace skelvar::http

namespace skelvar::metrics {
class Gatherer;
}

namespace skelvar::shell {

class Server {
 public:
  std::string Name;
  std::string Version;
  exporter::Config CommonConfig;
  std::shared_ptr<metrics::Gatherer> promReg;
  std::vector<http::HandlerFunc> handlers;
  std::shared_ptr<OneShotEvent> ExitSignal;
  skelvar::Error Error;
  std::once_flag callback;
  config::Settings ExporterConfig;
  std::shared_ptr<http::HttpServer> server;

  skelvar::Error SetUp();
  skelvar::Error Run();
  void Exit();
  void Stop();
  void PrintVersion();

  // HTTP side (server_http.cpp).
  skelvar::Error setupHttpServer();
  void ServeHTTP(http::ResponseWriter& w, const http::HttpRequest& r);
  void healthzHandler(http::ResponseWriter& w, const http::HttpRequest& r);
  void Use(std::vector<http::HandlerFunc> steps);

  // Configuration and log (server.cpp).
  skelvar::Error loadConfig();
  skelvar::Error setupLog();
};

}  // namespace skelvar::shell
