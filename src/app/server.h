// Server: the one service object. Owns the exporter settings, the Prometheus registry the
// metrics path gathers, the middleware chain, the HTTP server and the exit event, and runs
// the set-up, serve and stop sequence of the process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

  // Parses the command line (a parse error or -h ends the process there), loads the YAML
  // settings, switches the service log to its configured form, builds the HTTP server and
  // reads the scrape settings.
  skelvar::Error SetUp();
  // Starts the signal watcher and serves until the HTTP server stops. No error when the
  // stop came from Stop.
  skelvar::Error Run();
  // Fires ExitSignal; only the first call from any thread does anything.
  void Exit();
  // Shuts the HTTP server down, waiting at most kShutdownGrace for active requests.
  void Stop();
  void PrintVersion();

  // The run task's error, stored before it calls Exit; read by the main task after
  // ExitSignal has fired.
  void SetRunError(skelvar::Error err);
  skelvar::Error RunError();

  // HTTP side (server_http.cpp).
  skelvar::Error setupHttpServer();
  void ServeHTTP(http::ResponseWriter& w, const http::HttpRequest& r);
  void healthzHandler(http::ResponseWriter& w, const http::HttpRequest& r);
  void Use(std::vector<http::HandlerFunc> steps);

  // Configuration and log (server.cpp).
  skelvar::Error loadConfig();
  skelvar::Error setupLog();

 private:
  std::mutex errorMu_;
  std::jthread watcher_;  // the signal watcher started by Run
};

inline constexpr std::chrono::seconds kShutdownGrace{1};

// Reads the scrape settings from the file named by the `config` flag into `target`
// (missing file: logged, `target` unchanged, no error; empty file: "EOF").
skelvar::Error Unpack(config::Settings& target);

}  // namespace skelvar::shell
