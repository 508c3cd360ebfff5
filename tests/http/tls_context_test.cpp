/*
 * Tests that BuildTlsContext turns a TlsServerConfig and its TlsPems into a Boost.Asio SSL context
 * that behaves as configured, by running real handshakes against it through the support helpers.
 * Before each test the fixture makes a CA and a server certificate issued by it. Build checks that
 * the context was built, and Connect runs one handshake with a client that trusts that CA. The
 * tests cover client certificate policies, SAN allow lists and the alerts sent on refusal, limits
 * on versions, cipher suites and curves, session resumption, and the text of refusals. Most
 * handshake checks run twice: once with the client's maximum version left at 0, and once capped at
 * TLS 1.2.
 */
#include "http/tls_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"
#include "support/tls_test_support.h"

namespace skelvar::http {
namespace {

using testing::ClientContext;
using testing::Handshake;
using testing::HandshakeResult;
using testing::KeyPair;
using testing::MakeCertificate;
using testing::TempDir;
using testing::WriteFile;

class TlsContextTest : public ::testing::Test {
 protected:
  // ca_ is made first because server_ is issued from it, and both are made fresh for every test.
  void SetUp() override {
    ca_ = MakeCertificate("test ca", nullptr, true);
    server_ = MakeCertificate("server", &ca_);
  }

  // The third field is the client CA PEM. Callers pass config.client_ca so that the PEMs and the
  // config agree.
  TlsPems Pems(const std::string& client_ca = "") const {
    return TlsPems{server_.cert_pem, server_.key_pem, client_ca};
  }

  std::shared_ptr<boost::asio::ssl::context> Build(const TlsServerConfig& config,
                                                   const TlsPems& pems) {
    // On failure the error text is recorded and nullptr is returned, so each caller's ASSERT_TRUE
    // ends just that test.
    auto built = BuildTlsContext(config, pems);
    EXPECT_TRUE(built.ok()) << built.error().text();
    return built.ok() ? *built : nullptr;
  }

  HandshakeResult Connect(boost::asio::ssl::context& server, const KeyPair* client_cert = nullptr,
                          int client_max_version = 0) {
    // A client_max_version of 0 is the uncapped case, where the tests expect TLSv1.3.
    // TLS1_2_VERSION caps the client at TLS 1.2.
    auto client = ClientContext(ca_.cert_pem, client_cert, client_max_version);
    HandshakeResult result = Handshake(server, *client);
    // The session is freed here because Connect's callers look only at the outcome. The resumption
    // test calls Handshake directly so that it can keep the session.
    if (result.session != nullptr) SSL_SESSION_free(result.session);
    return result;
  }

  KeyPair ca_, server_;
};

TEST_F(TlsContextTest, ServesTheCertificate) {
  auto tls = Build(TlsServerConfig(), Pems());
  ASSERT_TRUE(tls);
  HandshakeResult r = Connect(*tls);
  EXPECT_TRUE(r.server_ok && r.client_ok) << r.error;
  EXPECT_EQ(r.server_cn, "server");
  EXPECT_EQ(r.version, "TLSv1.3");
}

// Every policy, with the CA given and without one. Without one, the policies that verify use
// the system's trust store: here SSL_CERT_FILE makes that store the test CA, so a client
// certificate from it passes, and a self-signed one fails either way.
TEST_F(TlsContextTest, ClientCertificatesAsTheAuthTypeSays) {
  KeyPair trusted = MakeCertificate("client", &ca_);
  KeyPair stranger = MakeCertificate("stranger");
  TempDir dir;
  WriteFile(dir / "store.pem", ca_.cert_pem);
  // The runs without a CA rely on the system trust store, so pointing SSL_CERT_FILE at ca_ makes
  // trusted pass through that store.
  ASSERT_EQ(setenv("SSL_CERT_FILE", (dir / "store.pem").c_str(), 1), 0);
  enum Client { kNone, kTrusted, kStranger };
  struct Case {
    const char* auth;
    Client client;
    bool want;
  };
  const std::vector<Case> cases{
      {"NoClientCert", kNone, true},
      {"NoClientCert", kStranger, true},
      {"RequestClientCert", kNone, true},
      {"RequestClientCert", kStranger, true},
      {"RequireAnyClientCert", kNone, false},
      {"RequireAnyClientCert", kStranger, true},
      {"VerifyClientCertIfGiven", kNone, true},
      {"VerifyClientCertIfGiven", kTrusted, true},
      {"VerifyClientCertIfGiven", kStranger, false},
      {"RequireAndVerifyClientCert", kNone, false},
      {"RequireAndVerifyClientCert", kTrusted, true},
      {"RequireAndVerifyClientCert", kStranger, false},
  };
  for (bool with_ca : {true, false}) {
    for (const Case& c : cases) {
      TlsServerConfig config;
      config.client_auth_type = c.auth;
      // NoClientCert never gets a CA, even when with_ca is set, because the context refuses
      // client_ca together with NoClientCert.
      bool no_client_cert = std::string(c.auth) == "NoClientCert";
      if (with_ca && !no_client_cert) config.client_ca = ca_.cert_pem;
      auto tls = Build(config, Pems(config.client_ca));
      ASSERT_TRUE(tls);
      // kNone presents no certificate at all.
      const KeyPair* cert = c.client == kTrusted    ? &trusted
                            : c.client == kStranger ? &stranger
                                                    : nullptr;
      for (int max_version : {0, TLS1_2_VERSION}) {
        HandshakeResult r = Connect(*tls, cert, max_version);
        // The client is printed as its enum number: 0 for none, 1 for trusted, 2 for stranger.
        std::string label = std::string(c.auth) + (with_ca ? " with CA" : " without CA") +
                            " client " + std::to_string(c.client) + " max " +
                            std::to_string(max_version) + ": " + r.error;
        // The server and the client must both succeed or both fail; a handshake that only one side
        // accepts counts as a failure.
        EXPECT_EQ(r.server_ok, c.want) << label;
        EXPECT_EQ(r.client_ok, c.want) << label;
      }
    }
  }
  unsetenv("SSL_CERT_FILE");
}

// The client certificate must carry one allowed SAN exactly, whatever its kind; a client
// that presents none passes where the policy lets it. One refused for its SANs gets the alert
// bad_certificate, as the exporters' library sends it; one whose chain does not verify,
// OpenSSL's alert for that (unknown_ca for an unknown issuer, as Go sends it too).
TEST_F(TlsContextTest, ClientAllowedSans) {
  // full carries one SAN of every kind, so that each kind can be matched on its own by a one-entry
  // allow list.
  KeyPair full = MakeCertificate("client", &ca_, false,
                                 "DNS:client.example,email:ops@example.com,URI:spiffe://example/ns/"
                                 "a,IP:10.0.0.7,IP:2001:db8::1");
  // bare has its name only in the CN and an empty SAN list, which shows that the CN is never
  // matched.
  KeyPair bare = MakeCertificate("client.example", &ca_, false, "");
  KeyPair self_signed = MakeCertificate("self", nullptr, false, "DNS:client.example");
  struct Case {
    const char* auth;
    std::vector<std::string> allowed;
    const KeyPair* client;
    bool want;
    // -1 means no alert reached the client, which is what every accepted case expects.
    int alert = -1;  // what a refused client receives
  };
  constexpr int kBad = SSL_AD_BAD_CERTIFICATE;
  const std::vector<Case> cases{
      {"RequireAndVerifyClientCert", {"client.example"}, &full, true},
      {"RequireAndVerifyClientCert", {"nope", "ops@example.com"}, &full, true},
      {"RequireAndVerifyClientCert", {"spiffe://example/ns/a"}, &full, true},
      {"RequireAndVerifyClientCert", {"10.0.0.7"}, &full, true},
      {"RequireAndVerifyClientCert", {"2001:db8:0::1"}, &full, true},  // any spelling of an IP
      {"RequireAndVerifyClientCert", {"other.example"}, &full, false, kBad},
      {"RequireAndVerifyClientCert", {"Client.Example"}, &full, false, kBad},
      {"RequireAndVerifyClientCert", {"client.example."}, &full, false, kBad},
      {"RequireAndVerifyClientCert", {"spiffe://example/ns"}, &full, false, kBad},
      {"RequireAndVerifyClientCert", {"10.0.0.70"}, &full, false, kBad},
      {"RequireAndVerifyClientCert", {"client.example"}, &bare, false, kBad},  // CN is no SAN
      {"RequireAndVerifyClientCert", {"client.example"}, &self_signed, false, SSL_AD_UNKNOWN_CA},
      {"VerifyClientCertIfGiven", {"client.example"}, nullptr, true},
      {"VerifyClientCertIfGiven", {"other.example"}, &full, false, kBad},
      {"RequireAnyClientCert", {"client.example"}, &self_signed, true},
      {"RequireAnyClientCert", {"other.example"}, &self_signed, false, kBad},
      {"RequestClientCert", {"client.example"}, &full, true},
      {"RequestClientCert", {"other.example"}, &full, false, kBad},
  };
  for (const Case& c : cases) {
    TlsServerConfig config;
    config.client_auth_type = c.auth;
    config.client_allowed_sans = c.allowed;
    // Only the policies whose name contains "Verify" get the CA. RequireAny and Request run
    // without one, so self_signed is judged on its SANs alone.
    if (std::string(c.auth).find("Verify") != std::string::npos) config.client_ca = ca_.cert_pem;
    auto tls = Build(config, Pems(config.client_ca));
    ASSERT_TRUE(tls);
    for (int max_version : {0, TLS1_2_VERSION}) {
      HandshakeResult r = Connect(*tls, c.client, max_version);
      std::string label = std::string(c.auth) + " " + c.allowed.back() + " max " +
                          std::to_string(max_version) + ": " + r.error;
      EXPECT_EQ(r.server_ok, c.want) << label;
      EXPECT_EQ(r.client_ok, c.want) << label;
      EXPECT_EQ(r.client_alert, c.alert)
          << label << " (received "
          << (r.client_alert < 0 ? "none" : SSL_alert_desc_string_long(r.client_alert)) << ")";
    }
  }
}

TEST_F(TlsContextTest, VersionsCipherSuitesAndCurves) {
  TlsServerConfig config;
  // With the maximum at TLS12 and a single suite allowed, the expected cipher (OpenSSL's name for
  // the Go-style suite name) shows that the setting was applied.
  config.max_version = "TLS12";
  config.cipher_suites = {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"};
  auto tls = Build(config, Pems());
  ASSERT_TRUE(tls);
  HandshakeResult r = Connect(*tls);
  EXPECT_TRUE(r.client_ok) << r.error;
  EXPECT_EQ(r.version, "TLSv1.2");
  EXPECT_EQ(r.cipher, "ECDHE-ECDSA-AES256-GCM-SHA384");

  config = TlsServerConfig();
  // A minimum of TLS13 makes the server refuse a client capped at TLS 1.2, while the uncapped
  // client still connects.
  config.min_version = "TLS13";
  tls = Build(config, Pems());
  ASSERT_TRUE(tls);
  EXPECT_FALSE(Connect(*tls, nullptr, TLS1_2_VERSION).server_ok);
  EXPECT_TRUE(Connect(*tls).client_ok);

  // The client offers its default groups, with a key share for X25519 only. TLS 1.2 takes
  // the server's first choice; TLS 1.3 takes a group the client sent a share for when the
  // server accepts it (as Go's servers do), so there the server allows P-384 alone and the
  // client has to retry with it.
  for (int max_version : {0, TLS1_2_VERSION}) {
    config = TlsServerConfig();
    config.curve_preferences = {"CurveP384"};
    // Under TLS 1.2, X25519 is also allowed, but the server's first choice, P-384, must still win.
    // Under TLS 1.3 only P-384 is allowed, so the client must retry with it.
    if (max_version == TLS1_2_VERSION) config.curve_preferences.push_back("X25519");
    tls = Build(config, Pems());
    ASSERT_TRUE(tls);
    r = Connect(*tls, nullptr, max_version);
    EXPECT_TRUE(r.client_ok) << r.error;
    EXPECT_EQ(r.group, "secp384r1") << r.version;
  }
}

TEST_F(TlsContextTest, ReturningClientsResumeTheirSession) {
  KeyPair client_cert = MakeCertificate("client", &ca_);
  // Resumption is checked both without and with a verified client certificate, at each maximum
  // version.
  for (const char* auth : {"NoClientCert", "RequireAndVerifyClientCert"}) {
    for (int max_version : {0, TLS1_2_VERSION}) {
      TlsServerConfig config;
      config.client_auth_type = auth;
      if (std::string(auth) != "NoClientCert") config.client_ca = ca_.cert_pem;
      auto tls = Build(config, Pems(config.client_ca));
      ASSERT_TRUE(tls);
      // One client context serves both handshakes, and the second one offers the session that the
      // first one returned.
      auto client = ClientContext(ca_.cert_pem, &client_cert, max_version);
      HandshakeResult first = Handshake(*tls, *client);
      ASSERT_TRUE(first.client_ok) << first.error;
      ASSERT_NE(first.session, nullptr);
      HandshakeResult second = Handshake(*tls, *client, first.session);
      EXPECT_TRUE(second.client_ok) << second.error;
      EXPECT_TRUE(second.resumed) << auth << " " << max_version;
      // Handshake hands its sessions to the caller, so both are freed here by hand.
      SSL_SESSION_free(first.session);
      if (second.session != nullptr) SSL_SESSION_free(second.session);
    }
  }
}

// What the context refuses, and that no error text carries a PEM text (a key, above all).
TEST_F(TlsContextTest, RefusalsNameTheSettingNeverThePem) {
  KeyPair other = MakeCertificate("other");
  struct Case {
    TlsServerConfig config;
    TlsPems pems;
    std::string want;
  };
  // with starts from a default config and applies one change, so each case differs from the
  // defaults only in the fields it sets.
  auto with = [](auto change) {
    TlsServerConfig c;
    change(c);
    return c;
  };
  const std::vector<Case> cases{
      {with([&](auto& c) { c.client_ca = ca_.cert_pem; }), Pems(ca_.cert_pem),
       "client_ca is set but client_auth_type is NoClientCert"},
      {with([](auto& c) { c.client_ca_file = "/ca.pem"; }), Pems("x"),
       "client_ca_file is set but client_auth_type is NoClientCert"},
      {with([](auto& c) { c.client_allowed_sans = {"a"}; }), Pems(),
       "client_allowed_sans is set but client_auth_type is NoClientCert"},
      {with([](auto& c) {
         c.client_auth_type = "RequireAndVerifyClientCert";
         // The text is not PEM, so the refusal reports that no certificate was found.
         c.client_ca = "garbage";
       }),
       Pems("garbage"), "client_ca: no certificate found"},
      {TlsServerConfig(), TlsPems{"garbage", server_.key_pem, ""}, "cert: "},
      {TlsServerConfig(), TlsPems{server_.cert_pem, other.key_pem, ""}, "key does not match cert"},
      {with([](auto& c) {
         // The file names appear only so that the refusal can name key_file's path. The PEMs
         // passed in are what get checked: here the key is encrypted and is refused.
         c.cert_file = "/s.crt";
         c.key_file = "/s.key";
       }),
       TlsPems{server_.cert_pem, server_.encrypted_key_pem, ""},
       "key_file \"/s.key\": not a PEM private key without pass phrase"},
      {with([](auto& c) { c.client_auth_type = "RequireClientCert"; }), Pems(),
       "client_auth_type: unknown \"RequireClientCert\""},
      {with([](auto& c) { c.min_version = "TLS14"; }), Pems(),
       "min_version: unknown TLS version \"TLS14\""},
      {with([](auto& c) {
         c.min_version = "TLS13";
         c.max_version = "TLS12";
       }),
       Pems(), "min_version TLS13 is above max_version TLS12"},
      {with([](auto& c) { c.cipher_suites = {"TLS_NULL_WITH_NULL_NULL"}; }), Pems(),
       "cipher_suites: unknown cipher suite \"TLS_NULL_WITH_NULL_NULL\""},
      {with([](auto& c) { c.curve_preferences = {"P-256"}; }), Pems(),
       "curve_preferences: unknown curve \"P-256\""},
  };
  for (const Case& c : cases) {
    auto built = BuildTlsContext(c.config, c.pems);
    ASSERT_FALSE(built.ok()) << c.want;
    const std::string& text = built.error().text();
    // This is a substring match, so "cert: " only checks that the refusal names the cert setting,
    // whatever parser text follows it.
    EXPECT_NE(text.find(c.want), std::string::npos) << "want: " << c.want << "\ngot:  " << text;
    // Every PEM armour line begins with "-----", so its absence shows that no PEM text was copied
    // into the error. No newline means the message stays on one line.
    EXPECT_EQ(text.find("-----"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace skelvar::http
