/*
 * Tests the web configuration reader end to end. Each case writes YAML into a fresh temporary
 * directory next to generated certificates and keys, then opens it through LiveWebConfig and takes
 * the configuration it holds at start, so file reading, PEM loading and TLS set-up all run.
 * Accepted files are checked field by field against the parsed WebConfig, including the defaults
 * for absent or empty sections. Refused files are checked for an error of one line that starts
 * with the file's path, names the key and line at fault, and never echoes PEM text. A separate
 * table pins down the duration syntax used for rate_limit.interval.
 */
#include "http/web_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/file_io.h"
#include "http/basic_auth.h"
#include "http/live_web_config.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/tls_test_support.h"

namespace skelvar::http {
namespace {

using testing::KeyPair;
using testing::MakeCertificate;
using testing::TempDir;
using testing::WriteFile;

// The tests store this hash for both users of the full file and compare it back unchanged. No test
// logs in with it.
const std::string kHash = "$2b$04$abcdefghijklmnopqrstuu2Fk9DUtuZGBHGmvjuO3SD95aubsAVq6";

// PEM text as a YAML block scalar under a key indented by two.
std::string Block(const std::string& pem) {
  // The literal indicator "|" opens the block, and each PEM line then gets four spaces, deeper
  // than the two-space key. So "A\nB\n" becomes "|\n    A\n    B\n", and the parsed value is the
  // PEM text again with its final newline, as ReadsInlinePem checks.
  std::string out = "|\n";
  size_t start = 0;
  while (start < pem.size()) {
    size_t end = pem.find('\n', start);
    // A last line with no newline is still taken whole, and start then moves past the end, which
    // ends the loop.
    if (end == std::string::npos) end = pem.size();
    out += "    " + pem.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

// The set-up of a server with this file: reading it, its PEM files and the TLS context.
Result<WebConfig> Load(const std::string& path) {
  // A failed Open is returned as it is. Otherwise AtStart gives the configuration the live object
  // holds at start, so a test sees whichever of the two steps refused the file.
  auto live = LiveWebConfig::Open(path);
  if (!live.ok()) return live.error();
  return (*live)->AtStart();
}

// Each test gets its own TempDir. Relative paths in the YAML resolve against the config file's
// directory, which is dir_, as the expected cert_file and key_file values show.
class WebConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ca_ must exist before server_, because server_ is made with &ca_ as its second argument.
    ca_ = MakeCertificate("test ca", nullptr, true);
    server_ = MakeCertificate("localhost", &ca_);
    // The key from other does not belong to server.crt, which gives the key-mismatch refusals both
    // as a file and inline.
    KeyPair other = MakeCertificate("other");
    other_key_ = other.key_pem;
    WriteFile(dir_ / "ca.crt", ca_.cert_pem);
    WriteFile(dir_ / "server.crt", server_.cert_pem);
    WriteFile(dir_ / "server.key", server_.key_pem);
    // The server key in its pass-phrase form, which the reader must refuse as "not a PEM private
    // key without pass phrase".
    WriteFile(dir_ / "encrypted.key", server_.encrypted_key_pem);
    WriteFile(dir_ / "other.key", other.key_pem);
    // Not PEM at all. It is used for the parse failures of cert_file, key_file and client_ca_file.
    WriteFile(dir_ / "garbage.pem", "not a certificate\n");
  }

  // Always writes web.yml, so a later call in the same test replaces the earlier file. The
  // returned path is also the one the error prefix must name.
  std::string Write(const std::string& yaml) {
    std::string path = dir_ / "web.yml";
    WriteFile(path, yaml);
    return path;
  }

  TempDir dir_;
  KeyPair ca_, server_;
  std::string other_key_;
};

TEST_F(WebConfigTest, ReadsAFullFile) {
  // Every key the reader knows, with a relative path and a "./" path, an absolute client_ca_file,
  // flow and block lists, a quoted user name and a single-quoted hash.
  std::string path = Write(R"(# every key
tls_server_config:
  cert_file: server.crt
  key_file: ./server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: )" + (dir_ / "ca.crt") +
                           R"(
  client_allowed_sans: [client.example, 10.0.0.7]
  min_version: TLS12
  max_version: TLS13
  cipher_suites:
    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
    - TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256
    - TLS_AES_128_GCM_SHA256
  prefer_server_cipher_suites: false
  curve_preferences: [X25519, CurveP256]
basic_auth_users:
  alice: )" + kHash + R"(
  "bob smith": ')" + kHash +
                           R"('
http_server_config:
  http2: false
  headers:
    x-frame-options: DENY
    Strict-Transport-Security: max-age=31536000; includeSubDomains
    X-Content-Type-Options: nosniff
rate_limit:
  interval: 1m30s
  burst: 20
)");
  auto config = Load(path);
  ASSERT_TRUE(config.ok()) << config.error().text();
  ASSERT_TRUE(config->tls.has_value());
  const TlsServerConfig& tls = *config->tls;
  // cert_file comes back joined with dir_, and key_file's "./server.key" comes back without its
  // "./".
  EXPECT_EQ(tls.cert_file, dir_ / "server.crt");
  EXPECT_EQ(tls.key_file, dir_ / "server.key");
  EXPECT_EQ(tls.client_ca_file, dir_ / "ca.crt");
  // client_auth_type, the versions, the cipher suites and the curves are kept as the text written
  // and compared as strings.
  EXPECT_EQ(tls.client_auth_type, "RequireAndVerifyClientCert");
  EXPECT_EQ(tls.client_allowed_sans, (std::vector<std::string>{"client.example", "10.0.0.7"}));
  EXPECT_EQ(tls.min_version, "TLS12");
  EXPECT_EQ(tls.max_version, "TLS13");
  EXPECT_EQ(tls.cipher_suites,
            (std::vector<std::string>{"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                                      "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
                                      "TLS_AES_128_GCM_SHA256"}));
  EXPECT_FALSE(tls.prefer_server_cipher_suites);
  EXPECT_EQ(tls.curve_preferences, (std::vector<std::string>{"X25519", "CurveP256"}));
  EXPECT_FALSE(config->http2);
  EXPECT_EQ(config->basic_auth_users,
            (std::map<std::string, std::string>{{"alice", kHash}, {"bob smith", kHash}}));
  // Canonical names, the file's order and values.
  EXPECT_EQ(config->headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"X-Frame-Options", "DENY"},
                {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
                {"X-Content-Type-Options", "nosniff"}}));
  // 1m30s is 60 s plus 30 s, which is 90 seconds.
  EXPECT_EQ(config->rate_limit.interval, std::chrono::seconds(90));
  EXPECT_EQ(config->rate_limit.burst, 20);
}

// The PEM texts in the file instead of paths, each exclusive with its _file twin.
TEST_F(WebConfigTest, ReadsInlinePem) {
  // Each Block value ends in a newline, so the next key starts on its own line at two spaces.
  std::string path =
      Write("tls_server_config:\n  cert: " + Block(server_.cert_pem) +
            "  key: " + Block(server_.key_pem) +
            "  client_auth_type: VerifyClientCertIfGiven\n  client_ca: " + Block(ca_.cert_pem));
  auto config = Load(path);
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_EQ(config->tls->cert, server_.cert_pem);
  EXPECT_EQ(config->tls->key, server_.key_pem);
  EXPECT_EQ(config->tls->client_ca, ca_.cert_pem);
  // With an inline cert given, cert_file is left empty and is not filled from it.
  EXPECT_TRUE(config->tls->cert_file.empty());
}

TEST_F(WebConfigTest, DefaultsAndEmptySections) {
  struct Case {
    std::string yaml;
    bool tls;
  };
  // An empty file, a comment only, a null section and an empty mapping all leave tls absent. Only
  // a section with both cert and key makes tls present, and there a null min_version must fall
  // back to its default.
  for (const Case& c : std::vector<Case>{{"", false},
                                         {"# nothing\n", false},
                                         {"tls_server_config:\n", false},
                                         {"tls_server_config: {}\nbasic_auth_users:\n", false},
                                         {"tls_server_config:\n  cert_file: server.crt\n"
                                          "  key_file: server.key\n  min_version:\n",
                                          true}}) {
    auto config = Load(Write(c.yaml));
    ASSERT_TRUE(config.ok()) << c.yaml << config.error().text();
    EXPECT_EQ(config->tls.has_value(), c.tls) << c.yaml;
    EXPECT_TRUE(config->basic_auth_users.empty());
    EXPECT_TRUE(config->headers.empty());
    // With no rate_limit section, the interval stays at zero.
    EXPECT_EQ(config->rate_limit.interval.count(), 0);
    EXPECT_TRUE(config->http2);
    if (c.tls) {
      EXPECT_EQ(config->tls->client_auth_type, "NoClientCert");
      // A min_version that is given but empty still yields TLS12, the same as leaving it out.
      EXPECT_EQ(config->tls->min_version, "TLS12");
      // max_version has no default text and stays empty.
      EXPECT_EQ(config->tls->max_version, "");
      EXPECT_TRUE(config->tls->prefer_server_cipher_suites);
      EXPECT_TRUE(config->tls->curve_preferences.empty());
    }
  }
}

TEST_F(WebConfigTest, RefusesEachBadFileWithOneLineNamingIt) {
  const std::string tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
  // Paths in errors are absolute, built from the config file's directory. For example, cert_file
  // "." shows as d + "/".
  const std::string d = dir_.path();
  struct Case {
    std::string yaml;
    std::string want;  // part of the error text
  };
  // Each want is a substring of the error. Where the rest of the text comes from the YAML or PEM
  // parser, the want stops at ": " so it does not depend on that wording.
  const std::vector<Case> cases{
      {"tls_config:\n  cert_file: x\n", "the top level (line 1): unknown key \"tls_config\""},
      {"- a\n- b\n", "the top level (line 1): want a mapping"},
      {"tls_server_config: [\n", "line 2, column 1: "},
      {tls + "  certfile: x\n", "tls_server_config (line 4): unknown key \"certfile\""},
      {tls + "  cert_file: y\n", "tls_server_config (line 4): key \"cert_file\" given twice"},
      {"tls_server_config:\n  key_file: server.key\n",
       "tls_server_config: key_file is set without cert_file or cert"},
      {"tls_server_config:\n  key: x\n", "tls_server_config: key is set without cert_file or cert"},
      {"tls_server_config:\n  cert_file: server.crt\n",
       "tls_server_config: cert_file is set without key_file or key"},
      {"tls_server_config:\n  cert: x\n", "tls_server_config: cert is set without key_file or key"},
      {"tls_server_config:\n  client_auth_type: RequestClientCert\n",
       "tls_server_config: cert_file or cert is missing"},
      {tls + "  cert: " + Block(server_.cert_pem),
       "tls_server_config: cert and cert_file are both set; give one"},
      {tls + "  key: " + Block(server_.key_pem),
       "tls_server_config: key and key_file are both set; give one"},
      {tls + "  client_auth_type: RequestClientCert\n  client_ca_file: ca.crt\n  client_ca: " +
           Block(ca_.cert_pem),
       "tls_server_config: client_ca and client_ca_file are both set; give one"},
      {tls + "  client_ca: " + Block(ca_.cert_pem),
       "client_ca is set but client_auth_type is NoClientCert"},
      {tls + "  client_allowed_sans: [a.example]\n",
       "client_allowed_sans is set but client_auth_type is NoClientCert"},
      {tls + "  client_allowed_sans: a.example\n",
       "tls_server_config.client_allowed_sans (line 4): want a list"},
      {"tls_server_config:\n  cert_file: server.crt\n  key: " + Block(server_.encrypted_key_pem),
       "tls_server_config: key: not a PEM private key without pass phrase"},
      {"tls_server_config:\n  cert: " + Block(server_.cert_pem) + "  key: " + Block(other_key_),
       "tls_server_config: key does not match cert"},
      {"tls_server_config:\n  cert_file: .\n  key_file: server.key\n",
       "tls_server_config: cert_file \"" + d + "/\": not a regular file"},
      {"rate_limit:\n  interval: 1.5s\n",
       "rate_limit.interval (line 2): not a valid duration string: \"1.5s\""},
      {"rate_limit:\n  interval: 1s\n  burst: -1\n",
       "rate_limit.burst (line 3): want a whole number of 0 or more"},
      {"rate_limit:\n  burst: 1e3\n",
       "rate_limit.burst (line 2): want a whole number of 0 or more"},
      {"rate_limit:\n  period: 1s\n", "rate_limit (line 2): unknown key \"period\""},
      {"rate_limit: 1s\n", "rate_limit (line 1): want a mapping"},
      {"tls_server_config:\n  cert_file: {a: b}\n  key_file: k\n",
       "tls_server_config.cert_file (line 2): want a text"},
      {tls + "  client_auth_type: RequireClientCert\n",
       "tls_server_config: client_auth_type: unknown \"RequireClientCert\""},
      {tls + "  client_ca_file: ca.crt\n",
       "client_ca_file is set but client_auth_type is NoClientCert"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: missing.crt\n",
       "client_ca_file \"" + d + "/missing.crt\": no such file or directory"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: garbage.pem\n",
       "client_ca_file \"" + d + "/garbage.pem\": "},
      {tls + "  min_version: TLS14\n", "min_version: unknown TLS version \"TLS14\""},
      {tls + "  max_version: tls13\n", "max_version: unknown TLS version \"tls13\""},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "min_version TLS13 is above max_version TLS12"},
      {tls + "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_NULL_WITH_NULL_NULL]\n",
       "cipher_suites: unknown cipher suite \"TLS_NULL_WITH_NULL_NULL\""},
      {tls + "  cipher_suites: TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n",
       "tls_server_config.cipher_suites (line 4): want a list"},
      {"tls_server_config:\n  cert_file: nope.crt\n  key_file: server.key\n",
       "cert_file \"" + d + "/nope.crt\": no such file or directory"},
      {"tls_server_config:\n  cert_file: garbage.pem\n  key_file: server.key\n",
       "cert_file \"" + d + "/garbage.pem\": "},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: garbage.pem\n",
       "key_file \"" + d + "/garbage.pem\": "},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: other.key\n",
       "key_file \"" + d + "/other.key\" does not match cert_file"},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: encrypted.key\n",
       "key_file \"" + d + "/encrypted.key\": not a PEM private key without pass phrase"},
      {"basic_auth_users:\n  alice: secret\n",
       "basic_auth_users.alice (line 2): not a bcrypt hash"},
      {"basic_auth_users:\n  alice: $1$abc$def\n", "basic_auth_users.alice (line 2): not a bcrypt"},
      {"basic_auth_users:\n  alice:\n", "basic_auth_users.alice (line 2): not a bcrypt hash"},
      {"basic_auth_users:\n  alice: [a]\n", "basic_auth_users.alice (line 2): want a text"},
      {"basic_auth_users: [alice]\n", "basic_auth_users (line 1): want a mapping"},
      {tls + "  curve_preferences: [CurveP256, P-256]\n",
       "curve_preferences: unknown curve \"P-256\" (want CurveP256, CurveP384, CurveP521 or "
       "X25519)"},
      {tls + "  prefer_server_cipher_suites: maybe\n",
       "tls_server_config.prefer_server_cipher_suites (line 4): want true or false"},
      {"http_server_config:\n  http2: [true]\n",
       "http_server_config.http2 (line 2): want true or false"},
      {"http_server_config:\n  http3: true\n",
       "http_server_config (line 2): unknown key \"http3\""},
      {"http_server_config:\n  headers:\n    Server: mine\n",
       "http_server_config.headers.Server (line 3): this header cannot be set"},
      {"http_server_config:\n  headers:\n    WWW-Authenticate: Basic\n",
       "this header cannot be set"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: allow-from\n",
       "X-Frame-Options (line 3): value \"allow-from\" is not allowed (want deny or sameorigin)"},
      {"http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n",
       "value \"sniff\" is not allowed (want nosniff)"},
      {"http_server_config:\n  headers:\n    X-XSS-Protection: \"1\\r\\nSet-Cookie: a=b\"\n",
       "X-XSS-Protection (line 3): the value has a control character"},
      {"http_server_config:\n  headers:\n    X-XSS-Protection: '1'\n    x-xss-protection: '0'\n",
       "header \"X-XSS-Protection\" given twice"},
  };
  // Each case overwrites web.yml and loads it afresh, so no case sees another case's file.
  for (const Case& c : cases) {
    std::string path = Write(c.yaml);
    auto config = Load(path);
    ASSERT_FALSE(config.ok()) << c.yaml;
    const std::string& text = config.error().text();
    // rfind with position 0 can only match at the start, so this tests that the text starts with
    // "web config file <path>: ".
    EXPECT_EQ(text.rfind("web config file " + path + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << "want: " << c.want << "\ngot:  " << text;
    // Every refusal must be a single line, whatever the parser reported.
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    // No "-----" means no PEM armour from an inline cert, key or CA is copied into the message.
    EXPECT_EQ(text.find("-----"), std::string::npos) << text;
  }
}

TEST_F(WebConfigTest, AMissingFileIsAnError) {
  std::string path = dir_ / "absent.yml";
  auto config = Load(path);
  ASSERT_FALSE(config.ok());
  // A file that cannot be opened uses another form. The prefix carries no path, and the path
  // appears in the open failure instead.
  EXPECT_EQ(config.error().text(), "web config file: open " + path + ": no such file or directory");
}

// The shipped example, next to a certificate of its own, loads and its login works.
TEST_F(WebConfigTest, TheExampleLoads) {
  // SKELVAR_SOURCE_DIR supplies the source directory. The example is copied into dir_ as web.yml,
  // so its relative cert path lands on the fixture's server.crt.
  auto example = skelvar::ReadFile(std::string(SKELVAR_SOURCE_DIR) + "/examples/web-config.yml");
  ASSERT_TRUE(example.ok()) << example.error().text();
  auto config = Load(Write(*example));
  ASSERT_TRUE(config.ok()) << config.error().text();
  ASSERT_TRUE(config->tls.has_value());
  EXPECT_EQ(config->tls->cert_file, dir_ / "server.crt");
  EXPECT_EQ(config->headers.size(), 3u);
  // The login goes through BasicAuth with the example's users, so the example's stored hash must
  // verify the password sent here.
  BasicAuth auth(config->basic_auth_users);
  EXPECT_TRUE(auth.Authorized("Basic " + Base64Encode("prometheus:secret")));
}

// Valid strings are number-unit pairs from years down to milliseconds, each unit at most once and
// the largest first. A bare "0" is the only number accepted without a unit.
TEST(PrometheusDuration, TheDocumentedSyntax) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  };
  // "1y1w1d1h1m1s1ms" is 365 + 7 + 1 = 373 days plus one hour, minute, second and millisecond.
  // "300y" is 300 × 365 × 86400 s ≈ 9.46e18 ns, above the int64 maximum of about 9.22e18, so it
  // must be refused rather than wrap.
  const std::vector<Case> cases{
      {"0", std::chrono::nanoseconds(0)},
      {"0s", std::chrono::nanoseconds(0)},
      {"30s", seconds(30)},
      {"1m30s", seconds(90)},
      {"1h", hours(1)},
      {"1d", hours(24)},
      {"1w", hours(24 * 7)},
      {"1y", hours(24 * 365)},
      {"500ms", milliseconds(500)},
      {"1m500ms", milliseconds(60500)},
      {"1y1w1d1h1m1s1ms", hours(24 * 373 + 1) + minutes(1) + seconds(1) + milliseconds(1)},
      {"90m", minutes(90)},
      {"", std::nullopt},
      {"1", std::nullopt},
      {"s", std::nullopt},
      {"1.5s", std::nullopt},
      {"-1s", std::nullopt},
      {"1s1m", std::nullopt},  // units largest first
      {"1s1s", std::nullopt},  // each once
      {"1us", std::nullopt},
      {"1h ", std::nullopt},
      {"1 h", std::nullopt},
      {"99999999999999999999s", std::nullopt},
      {"300y", std::nullopt},  // past the 64-bit nanosecond range
  };
  for (const Case& c : cases) {
    auto got = ParsePrometheusDuration(c.text);
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << c.text;
      // Every refusal uses the same text with the input quoted, even for the empty string.
      EXPECT_EQ(got.error().text(), std::string("not a valid duration string: \"") + c.text + "\"");
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, *c.want) << c.text;
  }
}

}  // namespace
}  // namespace skelvar::http
