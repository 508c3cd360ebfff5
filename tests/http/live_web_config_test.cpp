/*
 * Tests LiveWebConfig, which reads a web configuration file and applies later edits to it without
 * a restart. Current() returns the state in force and, when the check interval allows, looks at
 * the file first. ForConnection() gives the TLS context for a new connection, or null when there
 * is none. ReloadNow() reads everything at once and returns any error. A file that fails to load
 * puts the state into failure, so every request is refused until the file is valid again. A TLS
 * pair that does not load keeps the previous certificate, and settings taken at start only cause a
 * single warning. Each test writes files into a temporary directory and checks behaviour through
 * logins, TLS handshakes and the captured log lines.
 */
#include "http/live_web_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/base64.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tls_test_support.h"

namespace skelvar::http {
namespace {

using testing::ClientContext;
using testing::Handshake;
using testing::HandshakeResult;
using testing::KeyPair;
using testing::MakeCertificate;
using testing::ReplaceFile;
using testing::TempDir;
using testing::WriteFile;

// Cost-4 hashes of "one" and "two".
const std::string kOne = "$2b$04$J3m8V87EJPG4tzgM3gESy.9CepsCuM98rMpG5.O23jHLC82Pru3yS";
// A bcrypt hash kept as basic_auth_users, so logging in as "user:two" is checked against it.
const std::string kTwo = "$2b$04$kjJdFu5XI85F6ahn1fCLLupgqIVBHX1Gbe5uGw7U8kdXrnJFZ0obG";

// Builds an Authorization header value the way a browser sends Basic credentials: "Basic "
// followed by "user:password" in base64.
std::string Basic(const std::string& credentials) { return "Basic " + Base64Encode(credentials); }

class LiveWebConfigTest : public testing::LogCapture {
 protected:
  // The base SetUp runs first, so log capture is already in place before any configuration is
  // opened.
  void SetUp() override {
    LogCapture::SetUp();
    // Server certificates are made with &ca_, and the clients built by ServedName trust ca_'s
    // certificate, so a handshake with the server certificate succeeds.
    ca_ = MakeCertificate("test ca", nullptr, true);
    first_ = MakeCertificate("first", &ca_);
    // tls_ names these files by their bare names, and they sit in the same directory as web.yml.
    WriteFile(Path("server.crt"), first_.cert_pem);
    WriteFile(Path("server.key"), first_.key_pem);
  }

  void TearDown() override {
    // The captured log is only printed when the test failed, so passing runs stay quiet.
    if (HasFailure())
      for (const std::string& line : lines_) std::cerr << "log: " << line;
    LogCapture::TearDown();
  }

  std::string Path(const char* name) const { return dir_ / name; }
  std::string WriteConfig(const std::string& yaml) {
    WriteFile(Path("web.yml"), yaml);
    return Path("web.yml");
  }

  // The default interval of zero makes each Current() call look at the file. The tests rely on
  // this: a write takes effect at the very next call, with no waiting.
  std::shared_ptr<LiveWebConfig> Open(const std::string& yaml,
                                      std::chrono::nanoseconds check_interval = {}) {
    auto live = LiveWebConfig::Open(WriteConfig(yaml), {check_interval});
    EXPECT_TRUE(live.ok()) << live.error().text();
    // Returns null on failure, so the caller's ASSERT_TRUE(live) stops the test.
    return live.ok() ? *live : nullptr;
  }

  bool LogsIn(LiveWebConfig& live, const std::string& credentials) {
    // Goes through Current(), so this call is also the point where a changed file gets picked up.
    return live.Current().auth->Authorized(Basic(credentials));
  }

  // The common name the client sees on a new connection; empty when it gets no handshake.
  std::string ServedName(LiveWebConfig& live) {
    // ForConnection() is null when the listener is plain or the configuration is in failure, and
    // then no handshake is attempted.
    auto ctx = live.ForConnection();
    if (!ctx) return "";
    auto client = ClientContext(ca_.cert_pem);
    HandshakeResult r = Handshake(*ctx, *client);
    // The session the handshake returns is owned by the caller and has to be freed here.
    if (r.session != nullptr) SSL_SESSION_free(r.session);
    // The error text gets a prefix, so a failed handshake can never equal the expected common
    // name.
    return r.client_ok ? r.server_cn : "handshake failed: " + r.error;
  }

  // Counts the captured lines that contain `text` anywhere, which is how the tests check that a
  // message was logged only once.
  size_t Count(const std::string& text) const {
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  TempDir dir_;
  KeyPair ca_, first_;
  const std::string tls_ = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
};

TEST_F(LiveWebConfigTest, UsersAddedChangedAndRemovedApplyAtTheNextRequest) {
  auto live = Open("basic_auth_users:\n  alice: " + kOne + "\n");
  ASSERT_TRUE(live);
  EXPECT_TRUE(LogsIn(*live, "alice:one"));
  EXPECT_FALSE(LogsIn(*live, "bob:two"));

  WriteConfig("basic_auth_users:\n  alice: " + kOne + "\n  bob: " + kTwo + "\n");
  EXPECT_TRUE(LogsIn(*live, "bob:two"));
  EXPECT_TRUE(LogsIn(*live, "alice:one"));
  // The reload line ends with a tag that says what changed; here it is "(users)".
  EXPECT_EQ(Count("Reloaded the web configuration from " + Path("web.yml") + " (users)"), 1u);

  // Written in place at once, with the same size: alice's password changes.
  WriteConfig("basic_auth_users:\n  alice: " + kTwo + "\n  bob: " + kTwo + "\n");
  EXPECT_FALSE(LogsIn(*live, "alice:one"));
  EXPECT_TRUE(LogsIn(*live, "alice:two"));

  // Renamed over, as editors and configuration tools do: alice goes.
  ReplaceFile(Path("web.yml"), "basic_auth_users:\n  bob: " + kTwo + "\n");
  EXPECT_FALSE(LogsIn(*live, "alice:two"));
  EXPECT_TRUE(LogsIn(*live, "bob:two"));

  // No users left: no login asked for.
  WriteConfig("# nobody\n");
  EXPECT_FALSE(live->Current().auth->Enabled());
  // Four reloads: bob added, alice's password changed, alice removed by the rename, and all users
  // removed.
  EXPECT_EQ(Count("Reloaded the web configuration"), 4u);
}

TEST_F(LiveWebConfigTest, ABrokenFileClosesEverythingUntilMendedAndIsLoggedOncePerChange) {
  auto live = Open(tls_ + "http_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  ASSERT_TRUE(live);
  EXPECT_EQ(ServedName(*live), "first");
  EXPECT_EQ(live->Current().headers.size(), 1u);

  const std::vector<std::string> broken{
      tls_ + "basic_auth_users: [\n",     // not YAML
      tls_ + "  cert_file: again.crt\n",  // a key twice
      "tls_server_config:\n  cert_file: missing.crt\n  key_file: server.key\n",
      tls_ + "basic_auth_users:\n  alice: plain\n",  // not a bcrypt hash
  };
  for (size_t i = 0; i < broken.size(); i++) {
    WriteConfig(broken[i]);
    // Current() is asked three times for each broken file, yet the log count below grows by only
    // one per file, so a failure is logged once per change.
    for (int request = 0; request < 3; request++) {
      EXPECT_TRUE(live->Current().failure) << broken[i];
      // While the configuration is in failure, the headers from the last good file are dropped
      // too.
      EXPECT_TRUE(live->Current().headers.empty());
      EXPECT_EQ(live->ForConnection(), nullptr) << broken[i];
    }
    // After the i-th broken file there are i+1 failure lines: one for each distinct broken
    // content.
    EXPECT_EQ(Count("Failed to reload the web configuration, refusing every request until it "
                    "is valid again: web config file " +
                    Path("web.yml") + ": "),
              i + 1)
        << broken[i];
  }
  WriteConfig(tls_ + "http_server_config:\n  headers:\n    X-Frame-Options: sameorigin\n");
  const WebState& mended = live->Current();
  EXPECT_FALSE(mended.failure) << mended.failure.text();
  ASSERT_EQ(mended.headers.size(), 1u);
  EXPECT_EQ(mended.headers.front().second, "sameorigin");
  EXPECT_EQ(ServedName(*live), "first");
  // The mended file only changes the header value, and the reload line is tagged "(headers)" once.
  EXPECT_EQ(Count("(headers)"), 1u);
}

TEST_F(LiveWebConfigTest, CertificatesRotateAndAHalfDoneRotationKeepsTheOldOne) {
  auto live = Open(tls_);
  ASSERT_TRUE(live);
  KeyPair second = MakeCertificate("second", &ca_);
  // The key is replaced before the certificate, with no Current() call in between, so no
  // half-changed pair is read.
  ReplaceFile(Path("server.key"), second.key_pem);
  ReplaceFile(Path("server.crt"), second.cert_pem);
  EXPECT_EQ(ServedName(*live), "second");
  EXPECT_EQ(Count("(TLS certificate)"), 1u);

  // The certificate is there before its key: the file itself is fine, so the old pair stays.
  KeyPair third = MakeCertificate("third", &ca_);
  ReplaceFile(Path("server.crt"), third.cert_pem);
  // Three handshakes still serve "second", and the single log line checked below shows the
  // mismatch is logged once, not once per look.
  for (int i = 0; i < 3; i++) EXPECT_EQ(ServedName(*live), "second");
  // A certificate and key that do not match keep the old pair and do not put the whole
  // configuration into failure.
  EXPECT_FALSE(live->Current().failure);
  EXPECT_EQ(
      Count("Failed to reload the TLS certificate, keeping the previous one: web config file " +
            Path("web.yml") + ": tls_server_config: key_file "),
      1u);
  EXPECT_EQ(Count("does not match cert_file"), 1u);
  ReplaceFile(Path("server.key"), third.key_pem);
  EXPECT_EQ(ServedName(*live), "third");

  // The file now names a certificate that does not load: closed, as any invalid file.
  WriteConfig("tls_server_config:\n  cert_file: server.key\n  key_file: server.key\n");
  EXPECT_EQ(ServedName(*live), "");
  // An inline certificate body that cannot be parsed is treated the same way.
  WriteConfig("tls_server_config:\n  cert: |\n    " + std::string("x") +
              "\n  key_file: server.key\n");
  EXPECT_EQ(ServedName(*live), "");
  WriteConfig(tls_);
  // Writing the original section back reloads the files on disk, which by now hold the "third"
  // pair.
  EXPECT_EQ(ServedName(*live), "third");
}

TEST_F(LiveWebConfigTest, ClientAuthSettingsApplyToNewConnections) {
  auto live = Open(tls_);
  ASSERT_TRUE(live);
  WriteFile(Path("ca.crt"), ca_.cert_pem);
  WriteConfig(tls_ + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n");
  // This client sends no certificate, so the handshake fails and the helper returns the "handshake
  // failed" text instead of a name.
  EXPECT_NE(ServedName(*live), "first");  // this client has no certificate
  KeyPair client = MakeCertificate("client", &ca_);
  auto with_cert = ClientContext(ca_.cert_pem, &client);
  // ForConnection() is dereferenced directly here, since a valid TLS configuration is in force.
  HandshakeResult r = Handshake(*live->ForConnection(), *with_cert);
  EXPECT_TRUE(r.client_ok) << r.error;
  if (r.session != nullptr) SSL_SESSION_free(r.session);
  // A changed CA file alone is taken up too.
  KeyPair other_ca = MakeCertificate("other ca", nullptr, true);
  // web.yml itself is not touched: only the CA file's content changes, and new connections still
  // pick it up.
  ReplaceFile(Path("ca.crt"), other_ca.cert_pem);
  r = Handshake(*live->ForConnection(), *with_cert);
  // The client certificate was issued by ca_, which the replaced CA file no longer holds, so
  // verification now fails.
  EXPECT_FALSE(r.client_ok);
  if (r.session != nullptr) SSL_SESSION_free(r.session);
}

TEST_F(LiveWebConfigTest, StartOnlySettingsWarnOnceAndStay) {
  auto live = Open(tls_ + "rate_limit:\n  interval: 1s\n  burst: 5\n");
  ASSERT_TRUE(live);
  WriteConfig(tls_ +
              "rate_limit:\n  interval: 2s\n  burst: 5\nhttp_server_config:\n  http2: false\n");
  (void)live->Current();
  (void)live->Current();
  // Two Current() calls, but each start-only change is warned about once.
  EXPECT_EQ(Count("rate_limit changed; it is taken at start only"), 1u);
  EXPECT_EQ(Count("http_server_config.http2 changed; it is taken at start only"), 1u);
  EXPECT_EQ(Count("Reloaded"), 0u);  // the warnings say all there is
  EXPECT_TRUE(live->ReloadNow().ok());
  // A forced reload finds nothing applicable changed, because the rate_limit and http2 edits are
  // never applied.
  EXPECT_EQ(Count("(nothing changed)"), 1u);
  // AtStart() keeps the values read when the configuration was opened: the 1s interval and http2
  // on.
  EXPECT_EQ(live->AtStart().rate_limit.interval, std::chrono::seconds(1));
  EXPECT_TRUE(live->AtStart().http2);

  // The listener stays HTTPS with the last certificate when the section goes.
  WriteConfig("basic_auth_users:\n  alice: " + kOne + "\n");
  EXPECT_TRUE(LogsIn(*live, "alice:one"));
  EXPECT_EQ(ServedName(*live), "first");
  EXPECT_EQ(Count("tls_server_config was removed; the listener serves HTTPS with the last "
                  "certificate until a restart"),
            1u);
  EXPECT_TRUE(live->Tls());

  // And a plain listener stays plain when one comes.
  auto plain = LiveWebConfig::Open(WriteConfig("# plain\n"), {std::chrono::nanoseconds(0)});
  ASSERT_TRUE(plain.ok());
  WriteConfig(tls_);
  EXPECT_EQ((*plain)->Current().tls, nullptr);
  EXPECT_EQ((*plain)->ForConnection(), nullptr);
  EXPECT_EQ(Count("tls_server_config was added; the listener serves plain HTTP until a restart"),
            1u);
}

// The forced reload of SIGHUP reads everything at once, even when the cheap look is not due.
TEST_F(LiveWebConfigTest, ReloadNowReadsAtOnceAndSaysWhatItDid) {
  auto live = Open("basic_auth_users:\n  alice: " + kOne + "\n", std::chrono::hours(1));
  ASSERT_TRUE(live);
  WriteConfig("basic_auth_users:\n  bob: " + kTwo + "\n");
  // With an hour-long interval, Current() does not look at the file here.
  EXPECT_FALSE(LogsIn(*live, "bob:two"));  // the next look is an hour away
  // ReloadNow() ignores the interval and reads the file at once.
  EXPECT_TRUE(live->ReloadNow().ok());
  EXPECT_TRUE(LogsIn(*live, "bob:two"));
  EXPECT_EQ(Count("Reloaded the web configuration from " + Path("web.yml") + " (users)"), 1u);

  // Reloading unchanged content succeeds and logs "(nothing changed)".
  EXPECT_TRUE(live->ReloadNow().ok());
  EXPECT_EQ(Count("(nothing changed)"), 1u);

  WriteConfig("basic_auth_users: [\n");
  // The Error is truthy when it holds a failure. A YAML error names the file and then the line.
  Error err = live->ReloadNow();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("web config file " + Path("web.yml") + ": line ", 0), 0u)
      << err.text();
  EXPECT_TRUE(live->Current().failure);
  std::filesystem::remove(Path("web.yml"));
  err = live->ReloadNow();
  // A missing file gives an error that names the path after "open".
  EXPECT_EQ(err.text(), "web config file: open " + Path("web.yml") + ": no such file or directory");
  WriteConfig("basic_auth_users:\n  bob: " + kTwo + "\n");
  EXPECT_TRUE(live->ReloadNow().ok());
  // The first good reload after a failure is tagged "(valid again)".
  EXPECT_EQ(Count("(valid again)"), 1u);
  EXPECT_TRUE(LogsIn(*live, "bob:two"));

  // With an empty path, ReloadNow() succeeds and basic auth stays off.
  auto none = LiveWebConfig::Open("", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE((*none)->ReloadNow().ok());
  EXPECT_FALSE((*none)->Current().auth->Enabled());
}

// Whoever reads the failure line (an operator, a test waiting on the log) must find every
// request refused already.
TEST_F(LiveWebConfigTest, FailedReloadRefusesBeforeItsLineIsWritten) {
  auto live = Open("basic_auth_users:\n  alice: " + kOne + "\n", std::chrono::hours(1));
  ASSERT_TRUE(live);
  std::vector<bool> refusing_when_logged;
  // Replaces the log output with a hook that records lines and reads InForce().failure at the
  // moment the failure line is written.
  log::SetOutputForTesting([&](std::string_view line) {
    lines_.emplace_back(line);
    if (line.find("Failed to reload the web configuration") != std::string_view::npos)
      refusing_when_logged.push_back(static_cast<bool>(live->InForce().failure));
  });
  WriteConfig("basic_auth_users: [\n");
  // The Error is truthy because the reload failed.
  ASSERT_TRUE(live->ReloadNow());
  // There is exactly one failure line, and the refusal was already in force when it was written.
  EXPECT_EQ(refusing_when_logged, std::vector<bool>{true});
}

}  // namespace
}  // namespace skelvar::http
