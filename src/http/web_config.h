// The web configuration file of Prometheus exporters (`--web.config.file` elsewhere, the
// `web_config_file` setting here): TLS for the listener, basic-auth users and extra response
// headers. The file is read once at set-up and checked strictly, unknown keys included, so
// that a typo fails the start instead of silently serving without TLS or without a login.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace skelvar::http {

// `tls_server_config`. Paths are absolute once LoadWebConfig has resolved them.
struct TlsServerConfig {
  std::string cert_file;
  std::string key_file;
  std::string client_auth_type = "NoClientCert";
  std::string client_ca_file;
  std::string min_version = "TLS12";
  std::string max_version;  // empty: the newest the library has
  // Go names such as TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256. They restrict TLS 1.2 and
  // older; TLS 1.3 suites are not configurable (as in Go). Empty: the library's defaults.
  std::vector<std::string> cipher_suites;
  // Whether the server's order of cipher_suites wins over the client's (TLS 1.2 and older).
  bool prefer_server_cipher_suites = true;
  // Key exchange groups by their Go names (CurveP256, CurveP384, CurveP521, X25519), most
  // preferred first. Empty: the library's defaults.
  std::vector<std::string> curve_preferences;
};

struct WebConfig {
  std::optional<TlsServerConfig> tls;                        // `tls_server_config`
  std::map<std::string, std::string> basic_auth_users;       // user -> bcrypt hash
  std::vector<std::pair<std::string, std::string>> headers;  // `http_server_config.headers`
  // `http_server_config.http2`: taken so that files written for other exporters load; the
  // server speaks HTTP/1.1 only, so it changes nothing.
  bool http2 = true;
};

// Reads and checks the file; a relative cert/key/CA path is relative to the file's
// directory. The certificate, key and client CAs are loaded once here, so a bad one fails
// set-up rather than the first handshake. Each error is one line that names the file.
Result<WebConfig> LoadWebConfig(const std::string& path);

}  // namespace skelvar::http
