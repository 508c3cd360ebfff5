// The listener's TLS context, built from `tls_server_config` and the PEM texts of the
// certificate, key and client CAs. Each connection keeps the context it was accepted with;
// LiveWebConfig builds a new one when the file or the PEM files change.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "common/error.h"
#include "http/web_config.h"

namespace skelvar::http {

// The PEM texts, each read from its `*_file` or taken inline; `client_ca` empty when no CA
// is configured.
struct TlsPems {
  std::string cert;
  std::string key;
  std::string client_ca;
};

// Fails on settings the library cannot apply and on PEM texts that do not load; the text
// names the setting, or the key and file the PEM came from (never the PEM itself).
// Client-auth policies that verify use `client_ca` when given, else the system's trust
// store; `client_allowed_sans` is checked on every client certificate presented.
Result<std::shared_ptr<boost::asio::ssl::context>> BuildTlsContext(const TlsServerConfig& config,
                                                                   const TlsPems& pems);

}  // namespace skelvar::http
