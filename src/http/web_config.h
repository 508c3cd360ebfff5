// The web configuration file of Prometheus exporters (`--web.config.file` elsewhere, the
// `web_config_file` setting here): TLS for the listener, basic-auth users, extra response
// headers and a rate limit for every request. This is the reader of the file's text; it is
// checked strictly, unknown keys included, so that a typo fails instead of silently serving
// without TLS or without a login. LiveWebConfig loads it, with its certificate files, and
// follows its changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace skelvar::http {

// `tls_server_config`. Each of the certificate, the key and the client CAs comes either from
// a file (`*_file`, absolute once read) or inline as PEM text, never both.
struct TlsServerConfig {
  std::string cert_file;
  std::string cert;
  std::string key_file;
  std::string key;
  std::string client_auth_type = "NoClientCert";
  std::string client_ca_file;
  std::string client_ca;
  // The client certificate must carry one of these as a DNS, IP, e-mail or URI SAN.
  std::vector<std::string> client_allowed_sans;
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

  bool operator==(const TlsServerConfig&) const = default;
};

// `rate_limit`: a token bucket of `burst` tokens, one more per `interval`; an interval of 0
// turns it off.
struct RateLimitConfig {
  std::chrono::nanoseconds interval{0};
  int64_t burst = 0;

  bool operator==(const RateLimitConfig&) const = default;
};

struct WebConfig {
  std::optional<TlsServerConfig> tls;                        // `tls_server_config`
  std::map<std::string, std::string> basic_auth_users;       // user -> bcrypt hash
  std::vector<std::pair<std::string, std::string>> headers;  // `http_server_config.headers`
  // `http_server_config.http2`: taken so that files written for other exporters load; the
  // server speaks HTTP/1.1 only, so it changes nothing.
  bool http2 = true;
  RateLimitConfig rate_limit;
};

// Reads the text of the file at `path`; a relative cert/key/CA path is made relative to the
// file's directory. Files named in it are not opened here. Each error is one line that
// names the file: "web config file PATH: ...".
Result<WebConfig> ParseWebConfig(std::string_view text, const std::string& path);

// The interval of `rate_limit`, in the Prometheus duration syntax ("30s", "1m30s", "1h",
// "1d", "1w", "1y", "500ms", "0").
Result<std::chrono::nanoseconds> ParsePrometheusDuration(std::string_view text);

}  // namespace skelvar::http
