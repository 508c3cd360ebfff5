/*
 * Runs a real HTTP server with GuardRoutes in front of a small router and drives it with plain and
 * TLS clients. It checks what the web configuration enforces at request time: TLS and
 * client-certificate modes, basic-auth logins, the rate limit, and the answer to plain HTTP sent
 * to a TLS port. The configuration is a LiveWebConfig opened on a file in a temporary directory.
 * Several tests rewrite that file while the server runs and expect the next request to see the
 * change, including a broken file that must turn every client away until it is repaired. The last
 * test checks that slow bcrypt comparisons hold up no other request.
 */
#include "http/web_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "http/router.h"
#include "http/server.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/tls_test_support.h"

namespace skelvar::http {
namespace {

using namespace std::chrono_literals;
using skelvar::testing::ClientContext;
using skelvar::testing::HttpsAnswer;
using skelvar::testing::HttpsGet;
using skelvar::testing::KeyPair;
using skelvar::testing::MakeCertificate;
using skelvar::testing::TempDir;
using skelvar::testing::WriteFile;
using testing::Client;
using testing::ClientResponse;

// Cost-4 hash of "one".
const std::string kOne = "$2b$04$J3m8V87EJPG4tzgM3gESy.9CepsCuM98rMpG5.O23jHLC82Pru3yS";

// Builds the Authorization value for "user:password" credentials.
std::string Basic(const std::string& credentials) { return "Basic " + Base64Encode(credentials); }

// A server as the exporter builds one: the web configuration in front of three routes, of
// which "/slow" runs on the handler pool.
class GuardedServer {
 public:
  // The web config is moved into GuardRoutes, which also fills options for the server. The
  // predicate is false only for "/slow".
  explicit GuardedServer(std::shared_ptr<LiveWebConfig> web) {
    auto router = std::make_shared<Router>();
    (void)router->Handle("/healthz",
                         [](ResponseWriter& w, const HttpRequest&) { (void)w.Write("ok"); });
    (void)router->Handle("/slow",
                         [](ResponseWriter& w, const HttpRequest&) { (void)w.Write("slow"); });
    ServerOptions options;
    GuardedRoutes guarded = GuardRoutes(
        std::move(web), [router](ResponseWriter& w, const HttpRequest& r) { router->Serve(w, r); },
        [](const HttpRequest& r) { return r.path != "/slow"; }, &options);
    // Address port 0 lets the system pick a free port. WaitListening waits up to 10 s and gives
    // the port the tests connect to, which they check is above zero.
    server_ = std::make_unique<HttpServer>("127.0.0.1:0", std::move(guarded.handler),
                                           std::move(guarded.quick), std::move(options));
    // ListenAndServe blocks, so it runs on its own thread, and the future keeps the Error it
    // returns.
    serving_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
    port_ = server_->WaitListening(10s);
  }
  // Shutdown comes first so that ListenAndServe returns. Waiting on the future then keeps the
  // serving thread from outliving server_.
  ~GuardedServer() {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + 10s);
    serving_.wait();
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<HttpServer> server_;
  std::future<Error> serving_;
  int port_ = 0;
};

class WebGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = MakeCertificate("test ca", nullptr, true);
    server_ = MakeCertificate("server", &ca_);
    // This certificate carries the SAN scraper.example, which the allowed-SANs case lists in
    // client_allowed_sans.
    client_ = MakeCertificate("client", &ca_, false, "DNS:scraper.example");
    WriteFile(dir_ / "ca.crt", ca_.cert_pem);
    WriteFile(dir_ / "server.crt", server_.cert_pem);
    WriteFile(dir_ / "server.key", server_.key_pem);
  }

  // Takes a name so one test can keep two live files apart and rewrite either of them later.
  std::string Write(const std::string& yaml, const std::string& name = "web.yml") {
    WriteFile(dir_ / name, yaml);
    return dir_ / name;
  }

  std::shared_ptr<LiveWebConfig> Open(const std::string& yaml,
                                      const std::string& name = "web.yml") {
    // The file is opened with a zero duration. The tests that rewrite it expect the very next
    // request to see the new contents.
    auto live = LiveWebConfig::Open(Write(yaml, name), {std::chrono::nanoseconds(0)});
    EXPECT_TRUE(live.ok()) << live.error().text();
    // On failure the EXPECT records the error and nullptr is returned, so callers must check the
    // pointer before use.
    return live.ok() ? *live : nullptr;
  }

  HttpsAnswer Https(int port, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    const KeyPair* cert = nullptr) {
    // The client trusts only ca_ and presents cert when one is given.
    auto client = ClientContext(ca_.cert_pem, cert);
    return HttpsGet(port, *client, target, headers);
  }

  TempDir dir_;
  KeyPair ca_, server_, client_;
  // Relative paths, resolved next to the config file in dir_.
  const std::string tls_ = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
};

// The same block-scalar form as the config tests use: "|" first, then each PEM line indented by
// four, under a key at two.
std::string Indented(const std::string& pem) {
  std::string out = "|\n";
  for (size_t start = 0; start < pem.size();) {
    size_t end = pem.find('\n', start);
    out += "    " + pem.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

// Files the exporters' format accepts: each one starts, and a client as it asks is served.
TEST_F(WebGuardTest, GoodFilesStartAndServe) {
  struct Case {
    std::string what;
    std::string yaml;
    bool tls;
    bool login;
    bool cert;
    // served is the only field with a default. Only the case whose client certificate cannot be
    // verified sets it to false.
    bool served = true;
  };
  const std::string users = "basic_auth_users:\n  alice: " + kOne + "\n";
  const std::vector<Case> cases{
      {"empty", "", false, false, false},
      {"plain with users", users, false, true, false},
      {"TLS from files", tls_, true, false, false},
      {"TLS inline",
       "tls_server_config:\n  cert: " + Indented(server_.cert_pem) +
           "  key: " + Indented(server_.key_pem),
       true, false, false},
      {"TLS and users", tls_ + users, true, true, false},
      {"RequestClientCert without CA", tls_ + "  client_auth_type: RequestClientCert\n", true,
       false, false},
      {"RequireAnyClientCert without CA", tls_ + "  client_auth_type: RequireAnyClientCert\n", true,
       false, true},
      {"VerifyClientCertIfGiven without CA", tls_ + "  client_auth_type: VerifyClientCertIfGiven\n",
       true, false, false},
      // The system's trust store does not know the test CA.
      {"RequireAndVerifyClientCert without CA",
       tls_ + "  client_auth_type: RequireAndVerifyClientCert\n", true, false, true, false},
      {"allowed SANs",
       tls_ + "  client_auth_type: RequireAndVerifyClientCert\n"
              "  client_ca_file: ca.crt\n  client_allowed_sans: [scraper.example]\n",
       true, false, true},
      {"inline CA",
       tls_ + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca: " + Indented(ca_.cert_pem),
       true, false, true},
      {"rate limit and http2",
       users + "rate_limit:\n  interval: 1s\n  burst: 100\n"
               "http_server_config:\n  http2: false\n",
       false, true, false},
      {"rate limit off", "rate_limit:\n  interval: 0\n  burst: 0\n", false, false, false},
  };
  // Each case gets its own server, destroyed at the end of the iteration before the next case
  // rewrites web.yml.
  for (const Case& c : cases) {
    auto web = Open(c.yaml);
    ASSERT_TRUE(web) << c.what;
    GuardedServer s(web);
    ASSERT_GT(s.port(), 0) << c.what;
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.login) headers.emplace_back("Authorization", Basic("alice:one"));
    int status;
    std::string body;
    if (c.tls) {
      // A certificate is presented only where c.cert is set. The TLS error text is appended to the
      // body so that a failed case shows why.
      HttpsAnswer a = Https(s.port(), "/healthz", headers, c.cert ? &client_ : nullptr);
      status = a.status;
      body = a.body + a.error;
    } else {
      ClientResponse a = Client(s.port()).Get("/healthz", headers);
      status = a.status;
      body = a.body;
    }
    // Comparing the outcome with served lets one check cover both the cases that must get "ok" and
    // the one that must not.
    EXPECT_EQ(status == 200 && body == "ok", c.served) << c.what << ": " << status << " " << body;
  }
}

TEST_F(WebGuardTest, RateLimitAnswers429OnEveryRouteBeforeTheLogin) {
  // interval 1h is far too slow to refill during the test, so burst 3 lets exactly three requests
  // through.
  GuardedServer s(Open("basic_auth_users:\n  alice: " + kOne +
                       "\nrate_limit:\n  interval: 1h\n  burst: 3\n"
                       "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"));
  Client c(s.port());
  std::vector<std::pair<std::string, std::string>> login{{"Authorization", Basic("alice:one")}};
  EXPECT_EQ(c.Get("/healthz", login).status, 200);
  EXPECT_EQ(c.Get("/slow", login).status, 200);
  EXPECT_EQ(c.Get("/healthz").status, 401);  // a refused login takes its token too
  // All three paths answer 429, including "/other", which has no route. The limit is applied
  // before routing and before the login check, and the configured header is still set.
  for (const std::string path : {"/healthz", "/slow", "/other"}) {
    ClientResponse r = c.Get(path, login);
    EXPECT_EQ(r.status, 429) << path;
    EXPECT_EQ(r.body, "Too Many Requests\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Frame-Options"), "deny");
    // A 429 carries no login challenge.
    EXPECT_FALSE(r.Has("WWW-Authenticate"));
    // The connection stays open, and the next pass of the loop reuses it.
    EXPECT_TRUE(r.keep_alive);
  }
  // A new connection is no way round it.
  EXPECT_EQ(Client(s.port()).Get("/healthz", login).status, 429);
}

TEST_F(WebGuardTest, PlainHttpOnTheTlsPortIsToldSoAndClosed) {
  GuardedServer s(Open(tls_));
  // A plain GET, an HTTP/1.0 request with no Host, and a POST with a second request pipelined
  // after its body. Each one must get one 400 answer and then a close.
  for (const std::string request :
       {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "OPTIONS * HTTP/1.0\r\n\r\n",
        "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.1\r\n\r\n"}) {
    Client c(s.port());
    c.Send(request);
    ClientResponse r = c.Read();
    EXPECT_EQ(r.status, 400) << request;
    EXPECT_EQ(r.body, "Client sent an HTTP request to an HTTPS server.\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.keep_alive);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  // Bytes that are neither get no answer, and TLS goes on as before.
  Client garbage(s.port());
  garbage.Send(std::string("\x01\x02\x03\x04\x05\r\n\r\n", 9));
  EXPECT_EQ(garbage.Read().status, 0);
  HttpsAnswer a = Https(s.port(), "/healthz");
  EXPECT_EQ(a.status, 200) << a.error;
}

TEST_F(WebGuardTest, AnInvalidFileFailsClosedUntilMended) {
  auto web = Open(tls_ + "basic_auth_users:\n  alice: " + kOne + "\n");
  GuardedServer s(web);
  std::vector<std::pair<std::string, std::string>> login{{"Authorization", Basic("alice:one")}};
  ASSERT_EQ(Https(s.port(), "/healthz", login).status, 200);

  // A plain server too, with a connection made before its file broke.
  GuardedServer plain(Open("basic_auth_users:\n  alice: " + kOne + "\n", "plain.yml"));
  Client kept(plain.port());
  ASSERT_EQ(kept.Get("/healthz", login).status, 200);

  // Both files get an unclosed flow list, which cannot be parsed, while both servers keep running.
  Write("basic_auth_users:\n  alice: [\n");
  Write("basic_auth_users:\n  alice: [\n", "plain.yml");
  HttpsAnswer refused = Https(s.port(), "/healthz", login);
  // For the TLS server the refusal comes at the handshake. No status is read, and the error names
  // the handshake.
  EXPECT_EQ(refused.status, 0);
  EXPECT_NE(refused.error.find("handshake"), std::string::npos) << refused.error;
  // On the plain server, the loop route and the pool route both answer 500, even with a login that
  // worked a moment ago.
  for (const std::string path : {"/healthz", "/slow"}) {
    ClientResponse r = kept.Get(path, login);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "Internal Server Error\n");
  }
  // A new connection with no login also gets 500, not 401, so the broken file is answered before
  // the login check.
  EXPECT_EQ(Client(plain.port()).Get("/healthz").status, 500);

  // Restoring both files brings both servers back without a restart, and the kept connection is
  // still usable.
  Write(tls_ + "basic_auth_users:\n  alice: " + kOne + "\n");
  Write("basic_auth_users:\n  alice: " + kOne + "\n", "plain.yml");
  EXPECT_EQ(Https(s.port(), "/healthz", login).status, 200);
  EXPECT_EQ(kept.Get("/healthz", login).status, 200);
}

TEST_F(WebGuardTest, AUserAddedLogsInAtOnce) {
  GuardedServer s(Open("basic_auth_users:\n  alice: " + kOne + "\n"));
  Client c(s.port());
  // bob is not in the file yet.
  EXPECT_EQ(c.Get("/slow", {{"Authorization", Basic("bob:one")}}).status, 401);
  // Rewriting the file adds bob, and the very next request on the same connection logs in, on the
  // pool route and on the loop route alike.
  Write("basic_auth_users:\n  alice: " + kOne + "\n  bob: " + kOne + "\n");
  EXPECT_EQ(c.Get("/slow", {{"Authorization", Basic("bob:one")}}).status, 200);
  EXPECT_EQ(c.Get("/healthz", {{"Authorization", Basic("bob:one")}}).status, 200);
  // Removing bob takes effect the same way, and the login is refused again.
  Write("basic_auth_users:\n  alice: " + kOne + "\n");
  EXPECT_EQ(c.Get("/healthz", {{"Authorization", Basic("bob:one")}}).status, 401);
}

// While slow logins wait for bcrypt, one at a time, a request without a login and a scrape
// with a remembered login are answered at once: none of the slow ones has finished yet.
TEST_F(WebGuardTest, SlowLoginsHoldUpNeitherTheLoopsNorThePool) {
  // Cost 13: about half a second of CPU per comparison.
  const std::string cost13 = "$2b$13$e4MrCAnHAtaORwCj6VN0mekaWnsZYI5CKPYBFdqG5ellEMX3jbDwO";
  GuardedServer s(Open("basic_auth_users:\n  alice: " + cost13 + "\n"));
  // alice:x is the right pair for this hash.
  std::vector<std::pair<std::string, std::string>> right{{"Authorization", Basic("alice:x")}};
  ASSERT_EQ(Client(s.port()).Get("/slow", right).status, 200);  // remembered from now on

  constexpr int kSlow = 6;  // more than the pool has threads
  std::atomic<int> slow_done{0};
  std::vector<std::future<int>> slow;
  for (int i = 0; i < kSlow; i++)
    slow.push_back(std::async(std::launch::async, [&, i] {
      int status = Client(s.port())
                       .Get("/slow", {{"Authorization", Basic("alice:wrong" + std::to_string(i))}})
                       .status;
      slow_done++;
      return status;
    }));
  std::this_thread::sleep_for(100ms);  // all of them sent and waiting
  ClientResponse health = Client(s.port()).Get("/healthz");
  ClientResponse scrape = Client(s.port()).Get("/slow", right);
  // Read only after both quick answers have arrived. If either had waited behind the slow
  // requests, some of those would have finished first.
  int done_meanwhile = slow_done.load();
  EXPECT_EQ(health.status, 401);
  EXPECT_EQ(scrape.status, 200);
  EXPECT_EQ(done_meanwhile, 0);
  // Once its comparison runs, every wrong password is still refused.
  for (auto& f : slow) EXPECT_EQ(f.get(), 401);
}

}  // namespace
}  // namespace skelvar::http
