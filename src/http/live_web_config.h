// The web configuration in force: the file read at start, and read again whenever it or the
// PEM files it names change, so that users, headers, client-auth settings and certificates
// apply without a restart, as the exporters' format documents. A file that has become
// invalid closes the server (requests get 500, TLS handshakes fail) until it is valid again.
// The listener's TLS on or off, `http2` and `rate_limit` are taken at start only.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "http/basic_auth.h"
#include "http/web_config.h"

namespace skelvar::http {

// One version of the file, as a whole, for one request or one new connection.
struct WebState {
  // Set while the file is invalid: the request gets 500, the connection no handshake.
  Error failure;
  std::shared_ptr<const BasicAuth> auth;  // never null; not Enabled() without users
  std::vector<std::pair<std::string, std::string>> headers;
  // Null on a plain listener and while failed.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

class LiveWebConfig {
 public:
  struct Options {
    // The files are looked at (size, mtime, inode, ctime) on a request or a new connection
    // at most this often, so that the look costs nothing under load; 0: on every one.
    std::chrono::nanoseconds check_interval = std::chrono::milliseconds(10);
  };

  // Reads the file and the PEM files it names, and builds the TLS context. An empty path
  // means no file: plain HTTP, no login, nothing to follow. The error is the set-up failure,
  // one line naming the file and the cause.
  static Result<std::shared_ptr<LiveWebConfig>> Open(const std::string& path, Options options);
  static Result<std::shared_ptr<LiveWebConfig>> Open(const std::string& path) {
    return Open(path, Options());
  }
  ~LiveWebConfig();
  LiveWebConfig(const LiveWebConfig&) = delete;
  LiveWebConfig& operator=(const LiveWebConfig&) = delete;

  // The file's path; empty when there is none.
  const std::string& Path() const;
  // The file as read at start: what the listener's TLS, http2 and rate_limit go by.
  const WebConfig& AtStart() const;
  bool Tls() const { return AtStart().tls.has_value(); }

  // The version in force, after a look at the files when one is due (see Options). A change
  // is read by the one thread that sees it; the others go on with the version before.
  // Thread-safe, and cheap: each thread keeps the version it saw last and takes the new one
  // only after a change. The reference holds until this thread's next call of Current (of
  // any LiveWebConfig).
  const WebState& Current();
  // The same without the look at the files, for a request's second and later questions.
  const WebState& InForce();
  // For a new connection on a TLS listener: its context, or null while the file is invalid.
  std::shared_ptr<boost::asio::ssl::context> ForConnection();

  // Reads the file and the PEM files again now, changed or not (SIGHUP), and applies them.
  // Logs what was reloaded, or why not; the error says why not. Waits for a reload under way
  // on another thread. Thread-safe.
  Error ReloadNow();

 private:
  struct Impl;
  explicit LiveWebConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace skelvar::http
