// Certificates made at test time, and one TLS handshake over loopback, for the tests of the
// web configuration and the TLS context.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace skelvar::testing {

// A P-256 key and its certificate, both PEM.
struct KeyPair {
  std::string key_pem;
  std::string cert_pem;
  std::string encrypted_key_pem;  // the key under the pass phrase "secret"
};

// Self-signed when `issuer` is null. A CA may sign others. `sans` (OpenSSL's syntax) goes
// on a certificate that is not a CA; empty: none.
KeyPair MakeCertificate(const std::string& common_name, const KeyPair* issuer = nullptr,
                        bool ca = false, const std::string& sans = "DNS:localhost,IP:127.0.0.1");

// A client context that trusts `ca_pem`, presents `client` when given, and speaks at most
// `max_version` (0: any).
std::shared_ptr<boost::asio::ssl::context> ClientContext(const std::string& ca_pem,
                                                         const KeyPair* client = nullptr,
                                                         int max_version = 0);

struct HandshakeResult {
  bool server_ok = false;  // the server accepted the handshake
  bool client_ok = false;  // the client finished and read the server's first bytes
  std::string error;       // the first failure, for the test's message
  std::string server_cn;   // common name of the certificate the client saw
  std::string version;     // e.g. "TLSv1.3"
  std::string cipher;      // OpenSSL's name of the suite
  std::string group;       // the key exchange group, e.g. "x25519" or "secp384r1"
  bool resumed = false;
  SSL_SESSION* session = nullptr;  // the client's session after the exchange; caller frees
  // The TLS alert that ended the client's side (SSL_AD_BAD_CERTIFICATE, ...); -1: none.
  int client_alert = -1;
};

// The TLS alert received from the peer that `ec` reports, as SSL_AD_*; -1 when it is none.
int ReceivedAlert(const boost::system::error_code& ec);

// One connection over 127.0.0.1: the server side uses `server`, the client `client`, and
// resumes `resume` when given.
HandshakeResult Handshake(boost::asio::ssl::context& server, boost::asio::ssl::context& client,
                          SSL_SESSION* resume = nullptr);

struct HttpsAnswer {
  int status = 0;     // 0: no answer (`error` says why)
  std::string error;  // the first failure
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(const std::string& name) const;
};

// One GET over a new TLS connection to 127.0.0.1:`port`, with `client` (see ClientContext).
HttpsAnswer HttpsGet(int port, boost::asio::ssl::context& client, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace skelvar::testing
