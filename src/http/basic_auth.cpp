#include "http/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/mutex.h"

namespace skelvar::http {
namespace {

constexpr std::string_view kBcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

int CostOf(std::string_view hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

// A bcrypt "setting" (prefix, cost, salt) is all crypt_r needs to hash a password, so it
// stands in for the hash of a user who does not exist.
std::string StandInHash() {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> out{};
  const char zeros[16] = {};
  if (crypt_gensalt_rn("$2b$", kUnknownUserCost, zeros, sizeof zeros, out.data(), out.size()) ==
      nullptr)
    return "$2b$10$......................";
  return out.data();
}

// A login from the header, its password wiped when it goes.
struct Login {
  std::string user;
  std::string password;
  ~Login() { OPENSSL_cleanse(password.data(), password.size()); }
};

// "Basic" token68 (RFC 7617); the scheme's case does not matter.
std::optional<Login> ParseLogin(std::string_view authorization) {
  authorization = ascii::TrimBlanks(authorization);
  size_t space = authorization.find_first_of(" \t");
  if (space == std::string_view::npos) return std::nullopt;
  if (!ascii::EqualFold(authorization.substr(0, space), "Basic")) return std::nullopt;
  std::string_view token = ascii::TrimBlanks(authorization.substr(space));
  auto decoded = Base64Decode(token);
  if (!decoded.ok()) return std::nullopt;
  std::string& credentials = *decoded;
  size_t colon = credentials.find(':');
  std::optional<Login> login;
  // crypt_r reads a C string: a NUL would cut the password short and let a prefix pass.
  if (colon != std::string::npos && credentials.find('\0') == std::string::npos) {
    login.emplace();
    login->user = credentials.substr(0, colon);
    login->password = credentials.substr(colon + 1);
  }
  OPENSSL_cleanse(credentials.data(), credentials.size());
  return login;
}

// The oldest goes first once `capacity` are kept.
class Outcomes {
 public:
  explicit Outcomes(size_t capacity) : capacity_(capacity) {}
  bool Has(const std::string& key) const { return set_.contains(key); }
  void Add(const std::string& key) {
    if (!set_.insert(key).second) return;
    order_.push_back(key);
    if (order_.size() > capacity_) {
      set_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  size_t capacity_;
  std::unordered_set<std::string> set_;
  std::deque<std::string> order_;
};

void AppendSized(std::string& buf, std::string_view part) {
  uint64_t n = part.size();
  buf.append(reinterpret_cast<const char*>(&n), sizeof n);
  buf.append(part);
}

}  // namespace

bool IsBcryptHash(std::string_view hash) {
  if (hash.size() != 60) return false;
  std::string_view prefix = hash.substr(0, 4);
  if (prefix != "$2a$" && prefix != "$2b$" && prefix != "$2y$") return false;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9' || hash[6] != '$')
    return false;
  int cost = CostOf(hash);
  if (cost < 4 || cost > 31) return false;
  return hash.substr(7).find_first_not_of(kBcryptAlphabet) == std::string_view::npos;
}

struct LoginCache::Impl {
  explicit Impl(size_t capacity) : granted(capacity), refused(capacity) {}
  ~Impl() { OPENSSL_cleanse(key.data(), key.size()); }

  // Both made at the first login, so that a server without users never starts OpenSSL's
  // random generator (a megabyte of memory) nor runs this code.
  std::once_flag keyed;
  std::array<unsigned char, 32> key{};
  std::string stand_in;

  Mutex mu;
  Outcomes granted GUARDED_BY(mu);
  Outcomes refused GUARDED_BY(mu);

  // Held while a bcrypt runs, so that logins never take more than one core.
  Mutex bcrypt_mu ACQUIRED_BEFORE(mu);
  // crypt_r's work area (32 KiB), zeroed as it wants on first use and wiped after each.
  std::unique_ptr<crypt_data> work GUARDED_BY(bcrypt_mu);

  void Prepare() {
    std::call_once(keyed, [this] {
      if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        throw std::runtime_error("no random bytes for the login cache's key");
      stand_in = StandInHash();
    });
  }

  // Length-prefixed parts, so that no two triples give the same input.
  std::string KeyOf(const Login& login, const std::string& hash) {
    Prepare();
    std::string buf;
    AppendSized(buf, login.user);
    AppendSized(buf, login.password);
    AppendSized(buf, hash);
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(buf.data()), buf.size(),
         reinterpret_cast<unsigned char*>(digest.data()), &n);
    OPENSSL_cleanse(buf.data(), buf.size());
    digest.resize(n);
    return digest;
  }

  std::optional<bool> Lookup(const std::string& key_of_login) EXCLUDES(mu) {
    MutexLock lock(&mu);
    if (granted.Has(key_of_login)) return true;
    if (refused.Has(key_of_login)) return false;
    return std::nullopt;
  }

  void Remember(const std::string& key_of_login, bool ok) EXCLUDES(mu) {
    MutexLock lock(&mu);
    (ok ? granted : refused).Add(key_of_login);
  }

  bool Bcrypt(const std::string& password, const std::string& hash) REQUIRES(bcrypt_mu) {
    if (!work) work = std::make_unique<crypt_data>();
    const char* out = crypt_r(password.c_str(), hash.c_str(), work.get());
    // Failures come back as NULL or a short "*0"/"*1" token, never as the stored hash.
    bool ok = out != nullptr && std::strlen(out) == hash.size() &&
              CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
    OPENSSL_cleanse(work.get(), sizeof *work);
    return ok;
  }
};

LoginCache::LoginCache(size_t capacity) : impl_(std::make_unique<Impl>(capacity)) {}
LoginCache::~LoginCache() = default;

struct BasicAuth::Impl {
  std::map<std::string, std::string> users;
  std::shared_ptr<LoginCache> cache;

  // The hash a login is checked against, and the key its outcome is remembered under.
  struct Target {
    bool known;
    const std::string* hash;
    std::string key;
  };
  Target TargetOf(const Login& login) const {
    cache->impl_->Prepare();
    auto it = users.find(login.user);
    bool known = it != users.end();
    const std::string& hash = known ? it->second : cache->impl_->stand_in;
    return Target{known, &hash, cache->impl_->KeyOf(login, hash)};
  }
};

BasicAuth::BasicAuth(std::map<std::string, std::string> users, std::shared_ptr<LoginCache> cache)
    : impl_(std::make_unique<Impl>()) {
  impl_->users = std::move(users);
  impl_->cache = std::move(cache);
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users)
    : BasicAuth(std::move(users), std::make_shared<LoginCache>(kBasicAuthCacheSize)) {}

BasicAuth::~BasicAuth() = default;

bool BasicAuth::Enabled() const { return !impl_->users.empty(); }

std::optional<bool> BasicAuth::Remembered(std::string_view authorization) const {
  if (!Enabled()) return false;
  std::optional<Login> login = ParseLogin(authorization);
  if (!login) return false;
  return impl_->cache->impl_->Lookup(impl_->TargetOf(*login).key);
}

bool BasicAuth::Authorized(std::string_view authorization) const {
  if (!Enabled()) return false;
  std::optional<Login> login = ParseLogin(authorization);
  if (!login) return false;
  LoginCache::Impl& cache = *impl_->cache->impl_;
  Impl::Target target = impl_->TargetOf(*login);
  if (std::optional<bool> known = cache.Lookup(target.key)) return *known;
  bool ok;
  {
    MutexLock turn(&cache.bcrypt_mu);
    // The same pair may have been checked while this one waited for its turn.
    std::optional<bool> meanwhile = cache.Lookup(target.key);
    ok = meanwhile ? *meanwhile : cache.Bcrypt(login->password, *target.hash);
  }
  ok = ok && target.known;
  cache.Remember(target.key, ok);
  return ok;
}

}  // namespace skelvar::http
