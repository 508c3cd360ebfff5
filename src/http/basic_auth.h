// HTTP basic authentication against bcrypt hashes, as the web configuration file lists them.
// bcrypt is slow on purpose (tens of milliseconds at cost 10), so a login that succeeded is
// remembered, keyed by a digest of user, password and hash: a scraper sending the same
// credentials every few seconds pays for one bcrypt, not one per scrape.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace skelvar::http {

class BasicAuth {
 public:
  explicit BasicAuth(std::map<std::string, std::string> users);
  ~BasicAuth();
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  // `authorization` is the value of the Authorization header ("Basic base64(user:pass)").
  // True when it names a configured user with the right password; always false when no
  // users are configured. Safe to call from many threads.
  bool Authorized(std::string_view authorization) const;
  bool Enabled() const;  // users configured

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The WWW-Authenticate value of a 401 answer.
inline constexpr const char* kWwwAuthenticate = "Basic";

// True for a bcrypt hash as crypt(3) writes it: $2a$, $2b$ or $2y$, a cost of 04 to 31,
// then 53 characters of salt and digest.
bool IsBcryptHash(std::string_view hash);

// Logins remembered after a successful bcrypt check.
inline constexpr std::size_t kBasicAuthCacheSize = 1024;

}  // namespace skelvar::http
