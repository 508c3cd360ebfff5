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
#include "common/in_flight.h"
#include "common/mutex.h"
#include "shell/flags.h"
#include "shell/settings.h"

namespace skelvar::http {
class HttpServer;
class LiveWebConfig;
class Router;
class ResponseWriter;
struct ServerOptions;
struct HttpRequest;
class Request;
using Handler = std::function<void(ResponseWriter&, const HttpRequest&)>;
using HandlerFunc = std::function<void(Request&)>;
}  // namespace skelvar::http

namespace skelvar::exposition {
class Gatherer;
}

namespace skelvar::metrics {
class Registry;
}

namespace skelvar::app {

// Threads: the main thread builds it, calls SetUp, then waits for ExitSignal and calls
// Stop and Quiesce; a run task calls Run; the HTTP server's threads call the routes; the
// reload watcher calls ReloadWebConfig; Exit may be called from any of them.
class Server {
 public:
  // `Name` and `Version`: the service's, as the landing page, the health answer and the log
  // show them. `flags`: the flag table SetUp parses; `exporterRegistry`: the exporter
  // collector registry that setupHttpServer registers with promReg; `collectorFile`: the
  // settings file read at start-up for the collector, which SetUp reuses when `config`
  // names the same path. `flags` must outlive the Server. The exporter settings start at
  // their defaults.
  Server(std::string Name, std::string Version, shell::FlagTable& flags,
         std::shared_ptr<metrics::Registry> exporter_registry,
         std::shared_ptr<const shell::SettingsFile> collector_file);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& Name() const { return Name_; }
  const std::string& Version() const { return Version_; }
  // The settings SetUp read; read them only after SetUp.
  const shell::ExporterSettings& CommonConfig() const { return CommonConfig_; }
  const shell::ScrapeSettings& ExporterConfig() const { return ExporterConfig_; }
  // Fired once by Exit; the main thread waits for it.
  OneShotEvent& ExitSignal() { return ExitSignal_; }

  // Parses the command line (a parse error or -h ends the process there), loads the YAML
  // settings, switches the service log to its configured form, builds the HTTP server and
  // reads the scrape settings.
  skelvar::Error SetUp();
  // Starts the signal watchers and serves until the HTTP server stops. No error when the
  // stop came from Stop.
  skelvar::Error Run();
  // SIGHUP: re-reads the web configuration file and the TLS files it names at once and
  // logs what was reloaded, or why not. Serving goes on either way; a file that has become
  // invalid is refused request by request (500, no handshake) until it is valid again.
  void ReloadWebConfig();
  // Fires ExitSignal; only the first call from any thread does anything.
  void Exit();
  // Shuts the HTTP server down, waiting at most kShutdownGrace for active requests.
  void Stop();
  // After Stop, before the Server is destroyed: waits until nothing this Server runs on a
  // thread that its destruction joins is still under way (a request, a TLS set-up, a
  // reload, Run itself), or until `deadline`. Returns 0 when nothing is, and from then on
  // every such call is refused (a request gets 503), so that the destruction cannot
  // block; otherwise the number still under way: they are blocked in the kernel, and
  // destroying the Server would wait for them for ever.
  size_t Quiesce(std::chrono::steady_clock::time_point deadline);

  // The run task's error, stored before it calls Exit; read by the main task after
  // ExitSignal has fired.
  void SetRunError(skelvar::Error err) EXCLUDES(error_mu_);
  skelvar::Error RunError() EXCLUDES(error_mu_);

  // Single steps of SetUp and the routes, for tests only, before serving starts.
  shell::ExporterSettings& TEST_CommonConfig() { return CommonConfig_; }
  void TEST_loadConfig() { loadConfig(); }
  skelvar::Error TEST_setupLog() { return setupLog(); }
  skelvar::Error TEST_setupHttpServer() { return setupHttpServer(); }
  void TEST_Use(std::vector<http::HandlerFunc> steps) { Use(std::move(steps)); }
  void TEST_healthzHandler(http::ResponseWriter& w, const http::HttpRequest& r) {
    healthzHandler(w, r);
  }
  // Null until setupHttpServer has succeeded.
  http::HttpServer* TEST_server() const { return server_.get(); }

 private:
  // HTTP side (server_http.cpp).
  skelvar::Error setupHttpServer();
  void ServeHTTP(http::ResponseWriter& w, const http::HttpRequest& r);
  void healthzHandler(http::ResponseWriter& w, const http::HttpRequest& r);
  void Use(std::vector<http::HandlerFunc> steps);

  // Configuration and log (server.cpp). A settings file that cannot be read or decoded is
  // logged and leaves the defaults: it never fails the set-up.
  void loadConfig();
  skelvar::Error setupLog();

  // The file the `config` flag names, read once: the collector's when the paths agree.
  const shell::SettingsFile& ConfigFile();
  // Logs where the collector's keys came from (or that none loaded), and warns when the
  // `config` file sets collector keys that are not in force because the collector read
  // another file: nothing else tells an operator which of the two files a key is taken
  // from.
  void ReportCollectorSettings();
  // The routes (server_http.cpp): the health answer and the metrics path, then the
  // landing page and the icon.
  skelvar::Error RouteHealthAndMetrics(http::Router& router);
  skelvar::Error RouteLandingAndIcon(http::Router& router);
  // Counts every call of `handler` and of `options.tls` in in_flight_, and refuses them
  // once Quiesce has closed it.
  void CountCalls(http::Handler& handler, http::ServerOptions& options);

  // Constant after construction.
  const std::string Name_;
  const std::string Version_;
  shell::FlagTable& flags_;
  const std::shared_ptr<metrics::Registry> exporter_registry_;
  const std::shared_ptr<const shell::SettingsFile> collector_file_;
  // The Prometheus registry the metrics path gathers.
  const std::shared_ptr<exposition::Gatherer> promReg_;

  // Thread-safe on their own; declared before the HTTP server, which calls into them
  // until it is destroyed.
  OneShotEvent ExitSignal_;
  std::once_flag callback_;
  // The calls Quiesce waits for.
  InFlight in_flight_;

  // State below is protected by errorMu_.
  Mutex error_mu_;
  skelvar::Error run_error_ GUARDED_BY(error_mu_);

  // Written by SetUp on the main thread, before Run starts any thread or the HTTP server
  // serves; only read from then on.
  std::shared_ptr<const shell::SettingsFile> config_file_;
  shell::ExporterSettings CommonConfig_;
  shell::ScrapeSettings ExporterConfig_;
  std::vector<http::HandlerFunc> handlers_;
  std::shared_ptr<http::HttpServer> server_;
  // The web configuration in force; ReloadNow() reads it again at once.
  std::shared_ptr<http::LiveWebConfig> web_config_;

  // Started by Run, on the run task.
  std::jthread watcher_;   // the signal watcher
  std::jthread reloader_;  // the SIGHUP watcher
};

inline constexpr std::chrono::seconds kShutdownGrace{1};

}  // namespace skelvar::app
