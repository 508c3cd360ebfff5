#include "http/tls_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// Just over the interval at which the context looks at its files again.
void WaitForNextCheck() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

class TlsContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = MakeCertificate("test ca", nullptr, true);
    first_ = MakeCertificate("first", &ca_);
    WriteFile(Path("ca.crt"), ca_.cert_pem);
    WriteFile(Path("server.crt"), first_.cert_pem);
    WriteFile(Path("server.key"), first_.key_pem);
  }

  std::string Path(const char* name) const { return (dir_.path / name).string(); }

  TlsServerConfig Config() const {
    TlsServerConfig config;
    config.cert_file = Path("server.crt");
    config.key_file = Path("server.key");
    return config;
  }

  std::shared_ptr<TlsContext> Create(const TlsServerConfig& config) {
    auto created = TlsContext::Create(config);
    EXPECT_TRUE(created.ok()) << created.error().text();
    return created.ok() ? *created : nullptr;
  }

  HandshakeResult Connect(TlsContext& tls, const KeyPair* client_cert = nullptr,
                          int client_max_version = 0) {
    auto client = ClientContext(ca_.cert_pem, client_cert, client_max_version);
    HandshakeResult result = Handshake(*tls.Current(), *client);
    if (result.session != nullptr) SSL_SESSION_free(result.session);
    return result;
  }

  TempDir dir_;
  KeyPair ca_, first_;
};

TEST_F(TlsContextTest, ServesTheCertificate) {
  auto tls = Create(Config());
  ASSERT_TRUE(tls);
  HandshakeResult r = Connect(*tls);
  EXPECT_TRUE(r.server_ok && r.client_ok) << r.error;
  EXPECT_EQ(r.server_cn, "first");
  EXPECT_EQ(r.version, "TLSv1.3");
}

TEST_F(TlsContextTest, FollowsACertificateReplacedOnDisk) {
  auto tls = Create(Config());
  ASSERT_TRUE(tls);
  ASSERT_EQ(Connect(*tls).server_cn, "first");

  KeyPair second = MakeCertificate("second", &ca_);
  ReplaceFile(Path("server.key"), second.key_pem);
  ReplaceFile(Path("server.crt"), second.cert_pem);
  WaitForNextCheck();
  HandshakeResult r = Connect(*tls);
  EXPECT_TRUE(r.server_ok && r.client_ok) << r.error;
  EXPECT_EQ(r.server_cn, "second");

  // Written in place rather than renamed over: same inode, new content.
  KeyPair third = MakeCertificate("third", &ca_);
  WriteFile(Path("server.key"), third.key_pem);
  WriteFile(Path("server.crt"), third.cert_pem);
  WaitForNextCheck();
  EXPECT_EQ(Connect(*tls).server_cn, "third");
}

TEST_F(TlsContextTest, ConnectionsArrivingDuringARotationAllGetAContext) {
  auto tls = Create(Config());
  ASSERT_TRUE(tls);
  auto first = tls->Current();
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      while (!stop)
        if (!tls->Current()) missing++;
    });
  KeyPair second = MakeCertificate("second", &ca_);
  ReplaceFile(Path("server.key"), second.key_pem);
  ReplaceFile(Path("server.crt"), second.cert_pem);
  WaitForNextCheck();
  auto after = tls->Current();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(missing, 0);
  EXPECT_NE(after, first);
  EXPECT_EQ(Connect(*tls).server_cn, "second");
}

TEST_F(TlsContextTest, KeepsTheOldCertificateWhenTheNewOneIsBroken) {
  auto tls = Create(Config());
  ASSERT_TRUE(tls);
  KeyPair second = MakeCertificate("second", &ca_);
  struct Case {
    const char* what;
    std::function<void()> Break;
  };
  const std::vector<Case> cases{
      {"garbage certificate", [&] { ReplaceFile(Path("server.crt"), "garbage\n"); }},
      {"certificate without its key", [&] { ReplaceFile(Path("server.crt"), second.cert_pem); }},
      {"key removed", [&] { std::filesystem::remove(Path("server.key")); }},
      {"empty key", [&] { WriteFile(Path("server.key"), ""); }},
  };
  for (const Case& c : cases) {
    auto before = tls->Current();
    c.Break();
    WaitForNextCheck();
    EXPECT_EQ(tls->Current(), before) << c.what;
    HandshakeResult r = Connect(*tls);
    EXPECT_TRUE(r.server_ok && r.client_ok) << c.what << ": " << r.error;
    EXPECT_EQ(r.server_cn, "first") << c.what;
    WriteFile(Path("server.crt"), first_.cert_pem);
    WriteFile(Path("server.key"), first_.key_pem);
  }
  // Mended files are taken up at the next look.
  ReplaceFile(Path("server.key"), second.key_pem);
  ReplaceFile(Path("server.crt"), second.cert_pem);
  WaitForNextCheck();
  EXPECT_EQ(Connect(*tls).server_cn, "second");
}

TEST_F(TlsContextTest, ClientCertificatesAsTheAuthTypeSays) {
  KeyPair trusted = MakeCertificate("client", &ca_);
  KeyPair stranger = MakeCertificate("stranger");  // self-signed, not from the CA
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
  for (const Case& c : cases) {
    TlsServerConfig config = Config();
    config.client_auth_type = c.auth;
    if (std::string(c.auth) != "NoClientCert") config.client_ca_file = Path("ca.crt");
    auto tls = Create(config);
    ASSERT_TRUE(tls);
    const KeyPair* cert = c.client == kTrusted    ? &trusted
                          : c.client == kStranger ? &stranger
                                                  : nullptr;
    for (int max_version : {0, TLS1_2_VERSION}) {
      HandshakeResult r = Connect(*tls, cert, max_version);
      std::string label = std::string(c.auth) + " client " + std::to_string(c.client) + " max " +
                          std::to_string(max_version) + ": " + r.error;
      EXPECT_EQ(r.server_ok, c.want) << label;
      EXPECT_EQ(r.client_ok, c.want) << label;
    }
  }
}

TEST_F(TlsContextTest, VersionsAndCipherSuites) {
  TlsServerConfig config = Config();
  config.max_version = "TLS12";
  config.cipher_suites = {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"};
  auto tls = Create(config);
  ASSERT_TRUE(tls);
  HandshakeResult r = Connect(*tls);
  EXPECT_TRUE(r.client_ok) << r.error;
  EXPECT_EQ(r.version, "TLSv1.2");
  EXPECT_EQ(r.cipher, "ECDHE-ECDSA-AES256-GCM-SHA384");

  config = Config();
  config.min_version = "TLS13";
  tls = Create(config);
  ASSERT_TRUE(tls);
  EXPECT_FALSE(Connect(*tls, nullptr, TLS1_2_VERSION).server_ok);
  EXPECT_TRUE(Connect(*tls).client_ok);

  // The client offers its default groups, with a key share for X25519 only. TLS 1.2 takes
  // the server's first choice; TLS 1.3 takes a group the client sent a share for when the
  // server accepts it (as Go's servers do), so there the server allows P-384 alone and the
  // client has to retry with it.
  for (int max_version : {0, TLS1_2_VERSION}) {
    config = Config();
    config.curve_preferences = {"CurveP384"};
    if (max_version == TLS1_2_VERSION) config.curve_preferences.push_back("X25519");
    tls = Create(config);
    ASSERT_TRUE(tls);
    r = Connect(*tls, nullptr, max_version);
    EXPECT_TRUE(r.client_ok) << r.error;
    EXPECT_EQ(r.group, "secp384r1") << r.version;
  }
}

TEST_F(TlsContextTest, ReturningClientsResumeTheirSession) {
  KeyPair client_cert = MakeCertificate("client", &ca_);
  for (const char* auth : {"NoClientCert", "RequireAndVerifyClientCert"}) {
    for (int max_version : {0, TLS1_2_VERSION}) {
      TlsServerConfig config = Config();
      config.client_auth_type = auth;
      if (std::string(auth) != "NoClientCert") config.client_ca_file = Path("ca.crt");
      auto tls = Create(config);
      ASSERT_TRUE(tls);
      auto client = ClientContext(ca_.cert_pem, &client_cert, max_version);
      HandshakeResult first = Handshake(*tls->Current(), *client);
      ASSERT_TRUE(first.client_ok) << first.error;
      ASSERT_NE(first.session, nullptr);
      HandshakeResult second = Handshake(*tls->Current(), *client, first.session);
      EXPECT_TRUE(second.client_ok) << second.error;
      EXPECT_TRUE(second.resumed) << auth << " " << max_version;
      SSL_SESSION_free(first.session);
      if (second.session != nullptr) SSL_SESSION_free(second.session);
    }
  }
}

}  // namespace
}  // namespace skelvar::http
