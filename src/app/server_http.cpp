// The HTTP side of the Server: routes, the metrics path's middleware chain, the health
// answer.
#include <fmt/format.h>

#include "app/server.h"
#include "common/json.h"
#include "common/strings.h"
#include "exposition/exposition.h"
#include "exposition/gatherer.h"
#include "exposition/scrape_deadline.h"
#include "http/favicon.h"
#include "http/landpage.h"
#include "http/live_web_config.h"
#include "http/plain_reply.h"
#include "http/ratelimit.h"
#include "http/request.h"
#include "http/router.h"
#include "http/server.h"
#include "http/web_guard.h"
#include "logging/logger.h"

namespace skelvar::app {

namespace {

constexpr const char* kHealthzPath = "/healthz";
constexpr const char* kFaviconPath = "/favicon.ico";

}  // namespace

skelvar::Error Server::RouteHealthAndMetrics(http::Router& router) {
  if (skelvar::Error err = router.Handle(
          kHealthzPath,
          [this](http::ResponseWriter& w, const http::HttpRequest& r) { healthzHandler(w, r); }))
    return err;
  // The metrics path must not take a route of its own away from the others; refuse it here,
  // before anything is announced.
  const std::string& path = CommonConfig_.MetricsPath;
  skelvar::Error route_err;
  if (path == "/" || path == kFaviconPath) {
    route_err = skelvar::Error::New("http: multiple registrations for " + path);
  } else {
    route_err = router.Handle(
        path, [this](http::ResponseWriter& w, const http::HttpRequest& r) { ServeHTTP(w, r); });
  }
  if (route_err)
    return skelvar::Error::Wrap(
        fmt::format("invalid metrics path {}: {}", GoQuote(path), route_err), route_err);
  return skelvar::Error();
}

skelvar::Error Server::RouteLandingAndIcon(http::Router& router) {
  std::shared_ptr<http::LandingPageHandler> landing = http::NewLandingPage(
      "", Name_, {{CommonConfig_.MetricsPath, "Metrics"}, {kHealthzPath, "Health Check"}},
      Version_);
  if (skelvar::Error err =
          router.Handle("/", [landing](http::ResponseWriter& w, const http::HttpRequest& r) {
            landing->ServeHTTP(w, r);
          }))
    return err;

  auto icon = std::make_shared<http::favicon>(http::FaviconBytes());
  return router.Handle(kFaviconPath, [icon](http::ResponseWriter& w, const http::HttpRequest& r) {
    icon->ServeHTTP(w, r);
  });
}

skelvar::Error Server::setupHttpServer() {
  exposition::RegisterPrometheus(*promReg_, exporter_registry_);

  // The router keeps a pointer to this Server, which outlives the HTTP server it builds.
  auto router = std::make_shared<http::Router>();
  if (skelvar::Error err = RouteHealthAndMetrics(*router)) return err;

  const shell::FlagValues& flags = flags_.values();
  if (flags.use_ratelimit) {
    Use({http::SetupRatelimit(flags.rate_limit_interval, flags.rate_limit_size)});
  }

  http::ServerOptions options;
  options.read_timeout = CommonConfig_.ReadTimeout;
  options.idle_timeout = CommonConfig_.IdleTimeout;
  options.write_timeout = CommonConfig_.WriteTimeout;
  Result<std::shared_ptr<http::LiveWebConfig>> web =
      http::LiveWebConfig::Open(CommonConfig_.WebConfigFile);
  if (!web.ok()) return web.error();
  web_config_ = *web;

  std::string address = fmt::format("{}:{}", CommonConfig_.Address, CommonConfig_.Port);
  log::WriteStdout(fmt::format("Listening and serving {} on [{}://{}]\n", Name_,
                               web_config_->Tls() ? "https" : "http", address));

  // Every route but the metrics path answers at once from memory: those run on the
  // server's loops. A scrape gathers and starts a cycle, so it runs on the handler pool.
  const std::string path = CommonConfig_.MetricsPath;
  http::GuardedRoutes guarded = http::GuardRoutes(
      web_config_,
      [router](http::ResponseWriter& w, const http::HttpRequest& r) { router->Serve(w, r); },
      [router, path](const http::HttpRequest& r) { return router->Match(r.path) != path; },
      &options);
  CountCalls(guarded.handler, options);
  auto http_server = std::make_shared<http::HttpServer>(
      address, std::move(guarded.handler), std::move(guarded.quick), std::move(options));
  if (skelvar::Error err = RouteLandingAndIcon(*router)) return err;

  server_ = std::move(http_server);
  log::Infof("Server is running on {}", address);
  return skelvar::Error();
}

void Server::CountCalls(http::Handler& handler, http::ServerOptions& options) {
  // What may block in the kernel: a request and a TLS connection look at the web
  // configuration file and its PEM files when due, a scrape opens the consumer
  // configuration file. The serial step only checks a login (memory and bcrypt), and a
  // stop skips the queued ones.
  handler = [this, inner = std::move(handler)](http::ResponseWriter& w,
                                               const http::HttpRequest& r) {
    InFlight::Scope call = in_flight_.Enter();
    if (!call) return http::PlainError(w, http::kServiceUnavailable);
    inner(w, r);
  };
  if (options.tls) {
    options.tls = [this, inner = std::move(options.tls)] {
      InFlight::Scope call = in_flight_.Enter();
      return call ? inner() : nullptr;
    };
  }
}

void Server::ServeHTTP(http::ResponseWriter& w, const http::HttpRequest& r) {
  // A scraper that says how long it waits gets its answer within that time: the scrape's
  // broker steps end before it (the collection runs on this thread, inside the gather).
  exposition::ScrapeDeadline deadline(exposition::DeadlineFromHeader(
      r.Header(exposition::kScrapeTimeoutHeader), std::chrono::steady_clock::now()));
  http::Request req(r, w, handlers_);
  for (const http::HandlerFunc& step : req.handlers()) {
    step(req);
    if (req.Failure()) return;
  }
  exposition::ExpositionHandler(promReg_)(w, r);
}

void Server::healthzHandler(http::ResponseWriter& w, const http::HttpRequest& r) {
  std::string message = fmt::format("{} is running normally.", Name_);
  JsonWriter json;
  json.BeginObject();
  json.Key("status");
  json.String("ok");
  json.Key("message");
  json.String(message);
  json.EndObject();
  Result<std::string> doc = json.Finish();
  if (!doc.ok()) {
    log::WithFields({{"method", r.method}, {"path", r.path}, {"error", doc.error().text()}})
        .Errorf("Failed to encode healthz response");
    http::PlainError(w, http::kInternalServerError);
    return;
  }
  std::string body = std::move(*doc);
  body += '\n';
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  if (skelvar::Error err = w.Write(body)) {
    log::WithFields({{"method", r.method}, {"path", r.path}, {"error", err.text()}})
        .Errorf("Failed to write healthz response to client");
  }
}

void Server::Use(std::vector<http::HandlerFunc> steps) {
  for (auto& step : steps) handlers_.push_back(std::move(step));
}

}  // namespace skelvar::app
