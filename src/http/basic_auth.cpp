#include "http/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <strings.h>

#include <array>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "common/base64.h"
#include "common/mutex.h"

namespace skelvar::http {
namespace {

constexpr std::string_view kBcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kDefaultCost = 10;

int CostOf(std::string_view hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// ASCII only: the process keeps the C locale.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A bcrypt "setting" (prefix, cost, salt) is all crypt_r needs to hash a password, so it
// stands in for the hash of a user who does not exist.
std::string DummyHash(int cost) {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> out{};
  const char zeros[16] = {};
  if (crypt_gensalt_rn("$2b$", cost, zeros, sizeof zeros, out.data(), out.size()) == nullptr)
    return "$2b$10$......................";
  return out.data();
}

bool BcryptMatches(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();  // zeroed, as crypt_r wants on first use
  const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
  // Failures come back as NULL or a short "*0"/"*1" token, never as the stored hash.
  bool ok = out != nullptr && std::strlen(out) == hash.size() &&
            CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof *data);
  return ok;
}

void AppendSized(std::string& buf, std::string_view part) {
  uint64_t n = part.size();
  buf.append(reinterpret_cast<const char*>(&n), sizeof n);
  buf.append(part);
}

// Length-prefixed parts, so that no two triples give the same input.
std::string CacheKey(std::string_view user, std::string_view password, std::string_view hash) {
  std::string buf;
  AppendSized(buf, user);
  AppendSized(buf, password);
  AppendSized(buf, hash);
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(buf.data()), buf.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  OPENSSL_cleanse(buf.data(), buf.size());
  return digest;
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

struct BasicAuth::Impl {
  std::map<std::string, std::string> users;
  std::string dummy_hash;

  Mutex mu;
  std::unordered_set<std::string> cached GUARDED_BY(mu);  // SHA-256 of CacheKey
  std::deque<std::string> order GUARDED_BY(mu);           // oldest first

  bool Cached(const std::string& key) EXCLUDES(mu) {
    MutexLock lock(&mu);
    return cached.contains(key);
  }
  void Remember(std::string key) EXCLUDES(mu) {
    MutexLock lock(&mu);
    if (!cached.insert(key).second) return;
    order.push_back(std::move(key));
    if (order.size() > kBasicAuthCacheSize) {
      cached.erase(order.front());
      order.pop_front();
    }
  }
};

BasicAuth::BasicAuth(std::map<std::string, std::string> users) : impl_(std::make_unique<Impl>()) {
  // The stand-in for unknown users costs what the real ones cost, so timing does not
  // tell which names exist. Without users nothing is checked, and nothing is hashed.
  if (users.empty()) return;
  int cost = 0;
  for (const auto& [user, hash] : users)
    if (IsBcryptHash(hash)) cost = std::max(cost, CostOf(hash));
  impl_->dummy_hash = DummyHash(cost == 0 ? kDefaultCost : cost);
  impl_->users = std::move(users);
}

BasicAuth::~BasicAuth() = default;

bool BasicAuth::Enabled() const { return !impl_->users.empty(); }

bool BasicAuth::Authorized(std::string_view authorization) const {
  if (!Enabled()) return false;
  // "Basic" token68 (RFC 7617); the scheme's case does not matter.
  while (!authorization.empty() && IsSpace(authorization.front())) authorization.remove_prefix(1);
  while (!authorization.empty() && IsSpace(authorization.back())) authorization.remove_suffix(1);
  size_t space = authorization.find_first_of(" \t");
  if (space == std::string_view::npos) return false;
  if (!EqualsIgnoreCase(authorization.substr(0, space), "Basic")) return false;
  std::string_view token = authorization.substr(space);
  while (!token.empty() && IsSpace(token.front())) token.remove_prefix(1);
  auto decoded = Base64Decode(token);
  if (!decoded.ok()) return false;
  std::string& credentials = *decoded;
  size_t colon = credentials.find(':');
  // crypt_r reads a C string: a NUL would cut the password short and let a prefix pass.
  if (colon == std::string::npos || credentials.find('\0') != std::string::npos) {
    OPENSSL_cleanse(credentials.data(), credentials.size());
    return false;
  }
  std::string user = credentials.substr(0, colon);
  std::string password = credentials.substr(colon + 1);
  OPENSSL_cleanse(credentials.data(), credentials.size());

  auto it = impl_->users.find(user);
  bool known = it != impl_->users.end();
  const std::string& hash = known ? it->second : impl_->dummy_hash;
  std::string key = CacheKey(user, password, hash);
  bool ok = (known && impl_->Cached(key)) || BcryptMatches(password, hash);
  OPENSSL_cleanse(password.data(), password.size());
  if (!known) return false;
  if (ok) impl_->Remember(std::move(key));
  return ok;
}

}  // namespace skelvar::http
