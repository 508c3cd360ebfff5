// A real Prometheus server scrapes the built exporter every second over loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "integration/front_support.h"
#include "support/prometheus.h"

namespace skelvar::front_testing {
namespace {

using skelvar::testing::PrometheusServer;

TEST(FrontPrometheus, ScrapesTheExporterAndSeesEmptyHistogramsAndNoCounter) {
  TempDir dir;
  Exporter exporter(dir);
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  PrometheusServer prometheus(dir, exporter.port());
  ASSERT_TRUE(prometheus.ready()) << "Prometheus did not become ready:\n" << prometheus.Log();

  // up is 1 once a scrape of the job has succeeded; on failure the target list is printed to show
  // the scrape error.
  EXPECT_EQ(prometheus.WaitFor("up{job=\"skelvar\"}", "1"), "1") << prometheus.Targets();
  // Waiting for the count series makes sure the exporter has been scraped before the single Query
  // calls below read its sum and buckets.
  EXPECT_EQ(prometheus.WaitFor("skelvar_process_duration_seconds_count", "0"), "0");
  EXPECT_EQ(prometheus.Query("skelvar_process_duration_seconds_sum"), "0");
  EXPECT_EQ(prometheus.Query("skelvar_message_duration_seconds_bucket{le=\"+Inf\"}"), "0");
  // count() counts the bucket series, +Inf included: the empty message histogram must expose
  // twelve of them.
  EXPECT_EQ(prometheus.Query("count(skelvar_message_duration_seconds_bucket)"), "12");
  // No execution has happened, so the counter has no sample yet.
  EXPECT_EQ(prometheus.Query("skelvar_process_total"), "");
}

TEST(FrontPrometheus, RateLimitedTargetGoesDownAfterTheFirstScrapeWhileHealthStaysUp) {
  TempDir dir;
  // A bucket of one token that refills only after an hour, so no second token arrives while the
  // test runs.
  Exporter exporter(dir,
                    {"--use_ratelimit", "--rate_limit_size", "1", "--rate_limit_interval", "1h"});
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  PrometheusServer prometheus(dir, exporter.port());
  ASSERT_TRUE(prometheus.ready()) << "Prometheus did not become ready:\n" << prometheus.Log();

  // The one token lets exactly the first scrape through; every later one gets 429.
  EXPECT_EQ(prometheus.WaitFor("max_over_time(up{job=\"skelvar\"}[10m])", "1"), "1")
      << prometheus.Targets();
  // Once the token is spent, every scrape is refused and up falls to 0.
  EXPECT_EQ(prometheus.WaitFor("up{job=\"skelvar\"}", "0"), "0") << prometheus.Targets();
  // The target list reports the refused scrape's 429 status as its error.
  EXPECT_NE(prometheus.Targets().find("429"), std::string::npos) << prometheus.Targets();
  EXPECT_EQ(prometheus.Query("min_over_time(up{job=\"skelvar\"}[10m])"), "0");
  // A sum of 1 over the window means exactly one scrape succeeded.
  EXPECT_EQ(prometheus.Query("sum_over_time(up{job=\"skelvar\"}[10m])"), "1");

  // /healthz keeps answering 200 with its JSON body while /metrics is refused, so the empty bucket
  // does not affect the health check.
  for (int i = 0; i < 3; ++i) {
    auto health = Get(exporter.port(), "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body,
              "{\"status\":\"ok\",\"message\":\"skelvar_exporter is running normally.\"}\n");
  }
  // A direct scrape is refused too, with a plain "rate limited" body sent as text/html.
  auto scrape = Get(exporter.port(), "/metrics");
  EXPECT_EQ(scrape.status, 429);
  EXPECT_NE(scrape.headers.find("Content-Type: text/html\r\n"), std::string::npos)
      << scrape.headers;
  EXPECT_EQ(scrape.body, "rate limited");
}

// Runs a shell command; its standard output.
std::string Shell(const std::string& command) {
  std::string out;
  // Only standard output is read. The command's exit status is ignored, and an empty string comes
  // back if popen fails.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// server.crt and server.key in `dir`, for 127.0.0.1.
bool MakeServerCertificate(const std::string& dir) {
  return std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                      " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                      " -keyout " +
                      dir + "/server.key -out " + dir + "/server.crt 2>/dev/null")
                         .c_str()) == 0;
}

TEST(FrontPrometheus, ScrapesOverTlsWithBasicAuth) {
  TempDir dir;
  const std::string d = dir.path();
  ASSERT_TRUE(MakeServerCertificate(d));
  // The login is prometheus / secret.
  dir.Write("web.yml",
            "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
            "basic_auth_users:\n"
            "  prometheus: $2b$10$MlP.DDY/5w3WommBi2mfC.jFP0YDeTC6AtR9VzKi/3wCT1a4qOxsK\n"
            "http_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  // plain_http false turns off the built-in readiness wait, since that wait uses plain HTTP;
  // readiness is polled over TLS below instead.
  Exporter exporter(dir, {}, "web_config_file: " + d + "/web.yml\n", /*plain_http=*/false);
  const std::string base = "https://127.0.0.1:" + std::to_string(exporter.port());
  // curl prints the status, then the answer's head and body.
  auto curl = [&](const std::string& args, const std::string& path) {
    // -i puts the head before the body, and -w appends the status code, so each answer ends with
    // its code.
    return Shell("curl -s -i --cacert " + d + "/server.crt " + args + " -w '%{http_code}' " + base +
                 path);
  };
  // Polls for up to 20 s until an authenticated /healthz request answers 200.
  ASSERT_TRUE(WaitUntil(20s, [&] {
    return curl("-u prometheus:secret", "/healthz").ends_with("200");
  })) << exporter.Output();

  struct Refusal {
    std::string args;
    std::string path;
  };
  // Covers no credentials, a wrong password, an unknown user and an unauthenticated request for
  // /favicon.ico: each must get 401 with a Basic challenge.
  for (const Refusal& r : {Refusal{"", "/healthz"}, Refusal{"-u prometheus:wrong", "/metrics"},
                           Refusal{"-u nobody:secret", "/"}, Refusal{"", "/favicon.ico"}}) {
    std::string answer = curl(r.args, r.path);
    EXPECT_TRUE(answer.ends_with("401")) << r.args << " " << r.path << ": " << answer;
    EXPECT_NE(answer.find("WWW-Authenticate: Basic\r\n"), std::string::npos) << answer;
    // The headers from http_server_config are added to refusals as well as to accepted requests.
    EXPECT_NE(answer.find("X-Frame-Options: deny\r\n"), std::string::npos) << answer;
  }
  std::string health = curl("-u prometheus:secret", "/healthz");
  EXPECT_NE(health.find("X-Frame-Options: deny\r\n"), std::string::npos) << health;
  EXPECT_NE(health.find("is running normally."), std::string::npos) << health;
  // Plain HTTP to the TLS port is told what is wrong.
  skelvar::testing::HttpAnswer plain = Get(exporter.port(), "/healthz");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Client sent an HTTP request to an HTTPS server.\n");

  // Extra lines for the scrape job, indented to sit inside it: HTTPS with the certificate as CA,
  // plus the same login.
  PrometheusServer prometheus(dir, exporter.port(),
                              "    scheme: https\n"
                              "    tls_config:\n      ca_file: " +
                                  d +
                                  "/server.crt\n"
                                  "    basic_auth:\n      username: prometheus\n"
                                  "      password: secret\n");
  ASSERT_TRUE(prometheus.ready()) << "Prometheus did not become ready:\n" << prometheus.Log();
  EXPECT_EQ(prometheus.WaitFor("up{job=\"skelvar\"}", "1"), "1") << prometheus.Targets();
  EXPECT_EQ(prometheus.WaitFor("skelvar_process_duration_seconds_count", "0"), "0");
}

// The file is read again when it changes: a user added logs in at once, a broken file
// closes the listener, and the mended one opens it again, all without a restart.
TEST(FrontPrometheus, TheWebConfigFileIsReadAgainOnChange) {
  TempDir dir;
  const std::string d = dir.path();
  ASSERT_TRUE(MakeServerCertificate(d));
  const std::string secret = "$2b$10$MlP.DDY/5w3WommBi2mfC.jFP0YDeTC6AtR9VzKi/3wCT1a4qOxsK";
  const std::string tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
  dir.Write("web.yml", tls + "basic_auth_users:\n  prometheus: " + secret + "\n");
  Exporter exporter(dir, {}, "web_config_file: " + d + "/web.yml\n", /*plain_http=*/false);
  // Returns only the status code; curl prints 000 when no HTTP answer came back at all.
  auto status = [&](const std::string& user) {
    return Shell("curl -s -o /dev/null -w '%{http_code}' --cacert " + d + "/server.crt -u " + user +
                 ":secret https://127.0.0.1:" + std::to_string(exporter.port()) + "/healthz");
  };
  ASSERT_TRUE(WaitUntil(20s, [&] { return status("prometheus") == "200"; })) << exporter.Output();
  // A user not yet in the file is refused.
  EXPECT_EQ(status("second"), "401");

  // Adds second with the same password hash.
  dir.Write("web.yml",
            tls + "basic_auth_users:\n  prometheus: " + secret + "\n  second: " + secret + "\n");
  // The files are looked at every 10 ms at most: a request right after a write may still
  // see the old version.
  auto soon = [&](const std::string& user, const std::string& want) {
    return WaitUntil(5s, [&] { return status(user) == want; });
  };
  EXPECT_TRUE(soon("second", "200"));
  // An unclosed flow sequence makes the YAML invalid.
  dir.Write("web.yml", tls + "basic_auth_users: [\n");
  EXPECT_TRUE(soon("prometheus", "000"));  // no handshake while the file is invalid
  // The mended file keeps only second, so prometheus must now be refused.
  dir.Write("web.yml", tls + "basic_auth_users:\n  second: " + secret + "\n");
  EXPECT_TRUE(soon("second", "200"));
  // No wait is needed here: once second gets 200, the new file is in force.
  EXPECT_EQ(status("prometheus"), "401");
  std::string log = ReadFile(d + "/exporter.log");
  EXPECT_NE(log.find("Failed to reload the web configuration, refusing every request until it is "
                     "valid again: web config file " +
                     d + "/web.yml: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Reloaded the web configuration from " + d + "/web.yml (users)"),
            std::string::npos)
      << log;
}

TEST(FrontPrometheus, AnInvalidWebConfigFileFailsTheStart) {
  TempDir dir;
  dir.Write("web.yml", "tls_server_config:\n  cert_file: missing.crt\n  key_file: missing.key\n");
  // plain_http is false, so the constructor does not wait for a server that will never come up.
  Exporter exporter(dir, {}, "web_config_file: " + dir.path() + "/web.yml\n", false);
  // The process ends by itself, with status 1 and the file named on standard error.
  EXPECT_EQ(exporter.Wait(20s), 1) << exporter.Output();
  EXPECT_NE(exporter.Output().find("web.yml"), std::string::npos) << exporter.Output();
}

}  // namespace
}  // namespace skelvar::front_testing
