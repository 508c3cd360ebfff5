/*
 * Exercises the app Server's HTTP side end to end. Each test configures the fixture's Server (port
 * 0, metrics path, chain steps, rate-limit flags, registered metrics), then calls Start to set it
 * up and run ListenAndServe on an async thread. Real requests then go through the test Client to
 * the bound port. TearDown shuts the server down and waits on the serving future whenever Start
 * launched it, so a test that fails early still leaves no thread serving. The healthz tests call
 * the handler directly with a recording writer to check its logging and JSON escaping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/server.h"
#include "common/event.h"
#include "http/favicon.h"
#include "http/request.h"
#include "http/server.h"
#include "logging/logger.h"
#include "metrics/registry.h"
#include "shell/flags.h"
#include "support/front_test_support.h"
#include "support/http_client.h"
#include "support/log_capture.h"

namespace skelvar::app {
namespace {

using http::testing::Client;
using http::testing::ClientResponse;
using namespace std::chrono_literals;

class ServerHttpTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port; the real port comes back from WaitListening, while
  // the start-up log still shows the configured 0.
  void SetUp() override { server_.TEST_CommonConfig().Port = 0; }
  void TearDown() override {
    // serving_ is valid only once Start reached std::async; a test that never started, or whose
    // setup failed, has nothing to shut down.
    if (serving_.valid()) {
      (void)server_.TEST_server()->Shutdown(std::chrono::steady_clock::now() + 10s);
      // Waiting joins the serving thread before the members its lambda reaches through this are
      // destroyed.
      serving_.wait();
    }
  }
  // Sets up and starts serving; returns the bound port.
  int Start() {
    Error err = server_.TEST_setupHttpServer();
    EXPECT_FALSE(err) << err.text();
    // Returning 0 on a setup error or a null server turns into a failure at each caller's
    // ASSERT_GT(port, 0).
    if (err || !server_.TEST_server()) return 0;
    serving_ =
        std::async(std::launch::async, [this] { return server_.TEST_server()->ListenAndServe(); });
    return server_.TEST_server()->WaitListening(10s);
  }

  shell::FlagTable flags_{"skelvar_exporter", {}};
  std::shared_ptr<metrics::Registry> registry_ = std::make_shared<metrics::Registry>();
  // Members initialise in declaration order, so flags_ and registry_ exist before the Server built
  // over them and outlive it; the last argument is the collector settings file, absent here.
  Server server_{"skelvar_exporter", "1.0.0", flags_, registry_, nullptr};
  std::future<Error> serving_;
};

TEST_F(ServerHttpTest, AnnouncesAndServesTheFourRoutes) {
  int port;
  std::string logged;
  {
    // The capture is scoped around Start only, so the checks below see just the start-up lines.
    skelvar::testing::CapturedLog capture;
    port = Start();
    logged = capture.Text();
  }
  ASSERT_GT(port, 0);
  EXPECT_NE(logged.find("Listening and serving skelvar_exporter on [http://127.0.0.1:0]\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Server is running on 127.0.0.1:0"), std::string::npos) << logged;
  // The listening announcement must come before the running line.
  EXPECT_LT(logged.find("Listening and serving"), logged.find("Server is running"));

  Client c(port);
  ClientResponse health = c.Get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.Header("Content-Type"), "application/json");
  EXPECT_EQ(health.body,
            "{\"status\":\"ok\",\"message\":\"skelvar_exporter is running normally.\"}\n");

  ClientResponse icon = c.Get("/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.Header("Content-Type"), "image/x-icon");
  EXPECT_EQ(icon.body.size(), 4286u);

  ClientResponse page = c.Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("href=\"/metrics\""), std::string::npos);

  ClientResponse missing = c.Get("/index.html");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  // Asks for gzip, but only the status and the exposition content type are checked, not the body.
  ClientResponse metrics = c.Get("/metrics", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
}

TEST_F(ServerHttpTest, OtherMetricsPath) {
  // Set before Start, since setup reads the metrics path; the index page then links to it.
  server_.TEST_CommonConfig().MetricsPath = "/custom";
  int port = Start();
  ASSERT_GT(port, 0);
  Client c(port);
  EXPECT_EQ(c.Get("/custom").Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(c.Get("/metrics").status, 404);
  EXPECT_NE(c.Get("/").body.find("href=\"/custom\""), std::string::npos);
}

TEST_F(ServerHttpTest, RefusedMetricsPathsFailSetUp) {
  // Each path is empty, lacks the leading slash or is already a fixed route. Setup must refuse it
  // before announcing anything. A fresh Server per path keeps one failure from affecting the next.
  for (const char* path : {"", "metrics", "/healthz", "/", "/favicon.ico"}) {
    Server s("skelvar_exporter", "1.0.0", flags_, registry_, nullptr);
    s.TEST_CommonConfig().MetricsPath = path;
    skelvar::testing::CapturedLog capture;
    Error err = s.TEST_setupHttpServer();
    EXPECT_TRUE(err) << "path " << path;
    EXPECT_EQ(s.TEST_server(), nullptr) << path;
    EXPECT_EQ(capture.Text().find("Listening and serving"), std::string::npos) << path;
  }
}

TEST_F(ServerHttpTest, ChainStepsRunInOrderAndStopTheRequest) {
  // The steps run on the server's handler threads.
  struct Seen {
    Mutex mu;
    std::vector<std::string> steps GUARDED_BY(mu);
  } seen;
  // Steps from separate TEST_Use calls run in registration order. Traced: the stopped request logs
  // "first", "second" and stops there; healthz adds nothing; the passing request adds "first",
  // "second", "third", five entries in all.
  server_.TEST_Use({[&](http::Request& r) {
                      MutexLock lock(&seen.mu);
                      seen.steps.push_back("first " + r.Req().path);
                    },
                    [&](http::Request& r) {
                      MutexLock lock(&seen.mu);
                      seen.steps.push_back("second");
                      if (r.Req().Header("X-Stop") == "yes") {
                        // Fail ends the request: later steps and the metrics handler are skipped,
                        // and the error text becomes the response body.
                        r.Fail(429, Error::New("rate limited"));
                      }
                    }});
  server_.TEST_Use({[&](http::Request&) {
    MutexLock lock(&seen.mu);
    seen.steps.push_back("third");
  }});
  int port = Start();
  ASSERT_GT(port, 0);
  Client c(port);
  ClientResponse stopped = c.Get("/metrics", {{"X-Stop", "yes"}});
  EXPECT_EQ(stopped.status, 429);
  EXPECT_EQ(stopped.Header("Content-Type"), "text/html");
  EXPECT_EQ(stopped.body, "rate limited");
  EXPECT_EQ(c.Get("/healthz").status, 200);  // never goes through the chain
  ClientResponse passed = c.Get("/metrics");
  EXPECT_EQ(passed.status, 200);
  // Every response has arrived by now, so every step has finished recording.
  MutexLock lock(&seen.mu);
  EXPECT_EQ(seen.steps, (std::vector<std::string>{"first /metrics", "second", "first /metrics",
                                                  "second", "third"}));
}

// A request blocked past the stop keeps the Server from being quiesced, and so from being
// torn down; once none runs, Quiesce refuses every later one on every route, so that
// tearing down cannot start one that blocks.
TEST_F(ServerHttpTest, QuiesceCountsTheBlockedRequestsThenRefusesEveryLaterOne) {
  OneShotEvent entered, release;
  std::atomic<int> chain_calls{0};
  // The single step counts every request that reaches the chain and blocks only those marked
  // X-Block, until release fires.
  server_.TEST_Use({[&](http::Request& r) {
    ++chain_calls;
    if (r.Req().Header("X-Block") != "yes") return;
    entered.Fire();
    release.Wait();
  }});
  int port = Start();
  ASSERT_GT(port, 0);
  auto blocked = std::async(std::launch::async, [port] {
    return Client(port).Get("/metrics", {{"X-Block", "yes"}}).status;
  });
  // Waiting until the blocked request is inside the chain makes Quiesce's count deterministic.
  entered.Wait();
  using Clock = std::chrono::steady_clock;
  // With one request still blocked when the 20 ms deadline passes, Quiesce reports 1 and leaves
  // the server serving.
  EXPECT_EQ(server_.Quiesce(Clock::now() + 20ms), 1u);
  // Not quiesced: requests are still served.
  EXPECT_EQ(Client(port).Get("/healthz").status, 200);
  EXPECT_EQ(Client(port).Get("/metrics").status, 200);

  release.Fire();
  EXPECT_EQ(blocked.get(), 200);
  // Once nothing runs, Quiesce reports 0, and from then on every route answers 503.
  EXPECT_EQ(server_.Quiesce(Clock::now() + 10s), 0u);
  // Snapshot taken after the last served request, so any later growth could only come from a
  // refused one.
  const int calls = chain_calls.load();
  for (const char* path : {"/healthz", "/metrics", "/"}) {
    ClientResponse refused = Client(port).Get(path);
    EXPECT_EQ(refused.status, 503) << path;
    EXPECT_EQ(refused.body, "Service Unavailable\n") << path;
  }
  EXPECT_EQ(chain_calls.load(), calls) << "a refused request ran the chain";
  // A deadline already past still reports 0 once quiesced.
  EXPECT_EQ(server_.Quiesce(Clock::now()), 0u);
}

TEST_F(ServerHttpTest, RateLimitFlagsGuardOnlyTheMetricsPath) {
  shell::FlagValues& f = flags_.TEST_values();
  f.use_ratelimit = true;
  // A size of 2 per hour means the third metrics request within the test is refused; the long
  // interval keeps any refill from happening mid-test.
  f.rate_limit_size = 2;
  f.rate_limit_interval = std::chrono::hours(1);
  int port = Start();
  ASSERT_GT(port, 0);
  Client c(port);
  EXPECT_EQ(c.Get("/metrics").status, 200);
  EXPECT_EQ(c.Get("/metrics").status, 200);
  ClientResponse third = c.Get("/metrics");
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, "rate limited");
  // Health and favicon requests are neither limited nor counted against the metrics budget.
  EXPECT_EQ(c.Get("/healthz").status, 200);
  EXPECT_EQ(c.Get("/favicon.ico").status, 200);
}

// Collected metrics reach the exposition through the exporter collector registry.
class OneGauge : public metrics::Metric {
 public:
  // Emits one gauge family with a single unlabelled sample of 7; Describe adds nothing.
  void Collect(std::vector<prometheus::MetricFamily>& sink) override {
    prometheus::MetricFamily mf;
    mf.name = "skelvar_probe";
    mf.help = "probe";
    mf.type = prometheus::MetricType::Gauge;
    mf.metric.emplace_back();
    mf.metric.back().gauge.value = 7;
    sink.push_back(mf);
  }
  void Describe(std::vector<prometheus::MetricFamily>&) override {}
};

TEST_F(ServerHttpTest, ScrapeGathersTheExporterRegistry) {
  registry_->Register(std::make_shared<OneGauge>());
  int port = Start();
  ASSERT_GT(port, 0);
  ClientResponse r = Client(port).Get("/metrics");
  EXPECT_EQ(r.status, 200);
  // The exact match means the exposition holds this family and nothing else.
  EXPECT_EQ(r.body, "# HELP skelvar_probe probe\n# TYPE skelvar_probe gauge\nskelvar_probe 7\n");
}

// Acts like a client that hung up: it records 200 if no status was set yet, then fails every write
// with a broken-pipe error.
class FailingWriter : public http::testing::RecordingWriter {
 public:
  skelvar::Error Write(std::string_view) override {
    if (status == 0) status = 200;
    return Error::New("write tcp 127.0.0.1:8080->127.0.0.1:5555: write: broken pipe");
  }
};

TEST_F(ServerHttpTest, HealthzWriteFailureIsLogged) {
  skelvar::testing::CapturedLog capture;
  FailingWriter w;
  http::HttpRequest r = http::testing::Get("/healthz");
  // Called directly, with no listener or network involved.
  server_.TEST_healthzHandler(w, r);
  std::string text = capture.Text();
  EXPECT_NE(text.find("Failed to write healthz response to client"), std::string::npos) << text;
  EXPECT_NE(text.find("GET"), std::string::npos) << text;
  EXPECT_NE(text.find("/healthz"), std::string::npos) << text;
  EXPECT_NE(text.find("broken pipe"), std::string::npos) << text;
}

TEST_F(ServerHttpTest, HealthzEscapesTheNameAsJson) {
  Server named("a\"<b>", "1.0.0", flags_, registry_, nullptr);
  http::testing::RecordingWriter w;
  named.TEST_healthzHandler(w, http::testing::Get("/healthz"));
  EXPECT_EQ(w.body,
            "{\"status\":\"ok\",\"message\":\"a\\\"\\u003cb\\u003e is running normally.\"}\n");
}

}  // namespace
}  // namespace skelvar::app
