// The listener's TLS context, built from `tls_server_config`, and its renewal when the
// certificate, key or client CA files change on disk, so certificates rotate without a
// restart. Each connection takes the context current at its accept; connections already
// running keep theirs.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "common/error.h"
#include "http/web_config.h"

namespace skelvar::http {

class TlsContext {
 public:
  // Fails on settings the library cannot apply and on files that do not load; the text
  // names the setting or the file.
  static Result<std::shared_ptr<TlsContext>> Create(const TlsServerConfig& config);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // The context for a new connection; keep the pointer as long as the connection's stream
  // lives. Looks at the files (size, mtime, inode) at most once a second and rebuilds when
  // they changed; a rebuild that fails is logged and the old context stays. Thread-safe;
  // between looks it costs a clock read and a locked copy.
  std::shared_ptr<boost::asio::ssl::context> Current();

 private:
  struct Impl;
  explicit TlsContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace skelvar::http
