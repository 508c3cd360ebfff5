// HTTP basic authentication against bcrypt hashes, as the web configuration file lists them.
// bcrypt is slow on purpose (tens of milliseconds at cost 10, a second at cost 14), so that
// a login costs no more than it must and cannot be used to pin the CPU: the outcome of each
// (user, password) pair, success or failure, is remembered for the hash in force; a name
// that is not a user is compared with a fixed stand-in of cost 10, whatever the users'
// costs; and one bcrypt runs at a time while the others wait.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace skelvar::http {

// Outcomes of logins checked with bcrypt, and the turn to run one. One per server, shared by
// the BasicAuth of each version of the file it goes through: a reload forgets no outcome
// whose hash is still in force. Passwords are not kept: an outcome is found by a keyed
// digest (HMAC-SHA-256, with a random key of the process) of user, password and hash.
class LoginCache {
 public:
  // At most `capacity` successes and as many failures are kept, each set dropping its oldest:
  // failures, which anybody can cause, never push out a success.
  explicit LoginCache(size_t capacity);
  ~LoginCache();
  LoginCache(const LoginCache&) = delete;
  LoginCache& operator=(const LoginCache&) = delete;

 private:
  friend class BasicAuth;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class BasicAuth {
 public:
  // `cache` may be null when there are no users.
  BasicAuth(std::map<std::string, std::string> users, std::shared_ptr<LoginCache> cache);
  // With a cache of its own.
  explicit BasicAuth(std::map<std::string, std::string> users);
  ~BasicAuth();
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  bool Enabled() const;  // users configured

  // `authorization` is the value of the Authorization header ("Basic base64(user:pass)").
  // True when it names a configured user with the right password; always false when no
  // users are configured. May run one bcrypt, after waiting for the one running. Safe to
  // call from many threads.
  bool Authorized(std::string_view authorization) const;
  // The answer Authorized would give when it needs no bcrypt (a remembered pair, a header
  // that is not a login); nullopt otherwise.
  std::optional<bool> Remembered(std::string_view authorization) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The WWW-Authenticate value of a 401 answer.
inline constexpr const char* kWwwAuthenticate = "Basic";

// True for a bcrypt hash as crypt(3) writes it: $2a$, $2b$ or $2y$, a cost of 04 to 31,
// then 53 characters of salt and digest.
bool IsBcryptHash(std::string_view hash);

// Successes (and, apart, failures) remembered by a server's LoginCache.
inline constexpr std::size_t kBasicAuthCacheSize = 1024;

// The cost of the stand-in hash that names which are not users are compared with.
inline constexpr int kUnknownUserCost = 10;

}  // namespace skelvar::http
