#include "http/basic_auth.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"

namespace skelvar::http {
namespace {

// A bcrypt hash at the lowest cost, so the tests stay quick.
std::string Bcrypt(const std::string& password, const char* prefix = "$2b$") {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  if (crypt_gensalt_rn(prefix, 4, nullptr, 0, salt.data(), salt.size()) == nullptr)
    throw std::runtime_error("crypt_gensalt_rn failed");
  crypt_data data{};
  const char* hash = crypt_r(password.c_str(), salt.data(), &data);
  if (hash == nullptr || hash[0] == '*') throw std::runtime_error("crypt_r failed");
  return hash;
}

std::string Basic(std::string_view credentials) { return "Basic " + Base64Encode(credentials); }

TEST(BasicAuth, ChecksTheLoginInTheHeader) {
  BasicAuth auth({{"alice", Bcrypt("secret")},
                  {"bob", Bcrypt("pa:ss word", "$2y$")},
                  {"carol", Bcrypt("")},
                  {"star", "*0"},
                  {"plain", "plain"}});
  ASSERT_TRUE(auth.Enabled());
  struct Case {
    std::string header;
    bool want;
  };
  const std::vector<Case> cases{
      {Basic("alice:secret"), true},
      {"basic " + Base64Encode("alice:secret"), true},  // the scheme's case does not matter
      {"Basic   " + Base64Encode("alice:secret") + " ", true},
      {Basic("bob:pa:ss word"), true},  // the password is everything after the first colon
      {Basic("carol:"), true},
      {Basic("alice:Secret"), false},
      {Basic("alice:secre"), false},
      {Basic("alice:secret "), false},
      {Basic(std::string("alice:secret\0tail", 17)), false},
      {Basic(std::string("alice:secret\0", 13)), false},
      {Basic("Alice:secret"), false},
      {Basic("mallory:secret"), false},
      {Basic("alicesecret"), false},
      {Basic(":secret"), false},
      {Basic("star:*0"), false},  // crypt's failure token never matches a stored hash
      {Basic("star:"), false},
      {Basic("plain:plain"), false},
      {"Basic " + Base64Encode("alice:secret").substr(1), false},
      {"Basic !!!!", false},
      {"Basic", false},
      {"Basic ", false},
      {"Bearer " + Base64Encode("alice:secret"), false},
      {"Basicx " + Base64Encode("alice:secret"), false},
      {Base64Encode("alice:secret"), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth.Authorized(c.header), c.want) << c.header;
  // A remembered login stays tied to its password.
  EXPECT_TRUE(auth.Authorized(Basic("alice:secret")));
  EXPECT_FALSE(auth.Authorized(Basic("alice:secret2")));
}

TEST(BasicAuth, NoUsersLetsNobodyIn) {
  BasicAuth auth({});
  EXPECT_FALSE(auth.Enabled());
  EXPECT_FALSE(auth.Authorized(Basic("alice:secret")));
  EXPECT_FALSE(auth.Authorized(""));
}

TEST(BasicAuth, ManyThreadsGetTheSameAnswers) {
  BasicAuth auth({{"alice", Bcrypt("secret")}, {"bob", Bcrypt("other")}});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        if (!auth.Authorized(Basic(t % 2 ? "alice:secret" : "bob:other"))) wrong++;
        if (auth.Authorized(Basic(t % 2 ? "alice:other" : "bob:secret"))) wrong++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

std::string Setting(int cost) {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt.data(), salt.size()) == nullptr)
    throw std::runtime_error("crypt_gensalt_rn failed");
  return salt.data();
}

// Outcomes, good and bad, are remembered for the hash in force, across the BasicAuth of each
// version of the file that share the cache.
TEST(BasicAuth, RemembersOutcomesForTheHashInForce) {
  auto cache = std::make_shared<LoginCache>(kBasicAuthCacheSize);
  const std::string first = Bcrypt("secret"), second = Bcrypt("changed");
  BasicAuth before({{"alice", first}}, cache);
  EXPECT_EQ(before.Remembered(Basic("alice:secret")), std::nullopt);
  EXPECT_EQ(before.Remembered(Basic("alice:wrong")), std::nullopt);
  EXPECT_FALSE(before.Authorized(Basic("alice:wrong")));
  EXPECT_EQ(before.Remembered(Basic("alice:wrong")), false);
  EXPECT_TRUE(before.Authorized(Basic("alice:secret")));
  EXPECT_EQ(before.Remembered(Basic("alice:secret")), true);
  EXPECT_EQ(before.Remembered(Basic("alice:secret2")), std::nullopt);
  // Not a login at all: answered without a bcrypt.
  EXPECT_EQ(before.Remembered("Bearer x"), false);
  EXPECT_EQ(before.Remembered(""), false);
  // Names that are no users are remembered too.
  EXPECT_FALSE(before.Authorized(Basic("mallory:secret")));
  EXPECT_EQ(before.Remembered(Basic("mallory:secret")), false);

  // The password changed: nothing of the old hash applies to the new one.
  BasicAuth changed({{"alice", second}}, cache);
  EXPECT_EQ(changed.Remembered(Basic("alice:secret")), std::nullopt);
  EXPECT_FALSE(changed.Authorized(Basic("alice:secret")));
  EXPECT_TRUE(changed.Authorized(Basic("alice:changed")));
  // Back to the first hash: what was learnt for it holds again.
  BasicAuth back({{"alice", first}, {"bob", second}}, cache);
  EXPECT_EQ(back.Remembered(Basic("alice:secret")), true);
  EXPECT_EQ(back.Remembered(Basic("alice:wrong")), false);
  // A user removed: the pair that passed before is refused.
  BasicAuth removed({{"bob", second}}, cache);
  EXPECT_FALSE(removed.Authorized(Basic("alice:secret")));
}

// Failures, which anybody can cause, never push a success out; each set drops its oldest.
TEST(BasicAuth, FailuresDoNotPushOutSuccesses) {
  auto cache = std::make_shared<LoginCache>(2);
  BasicAuth auth({{"alice", Bcrypt("secret")}}, cache);
  ASSERT_TRUE(auth.Authorized(Basic("alice:secret")));
  for (int i = 0; i < 5; i++)
    EXPECT_FALSE(auth.Authorized(Basic("alice:wrong" + std::to_string(i))));
  EXPECT_EQ(auth.Remembered(Basic("alice:secret")), true);
  EXPECT_EQ(auth.Remembered(Basic("alice:wrong4")), false);
  EXPECT_EQ(auth.Remembered(Basic("alice:wrong3")), false);
  EXPECT_EQ(auth.Remembered(Basic("alice:wrong2")), std::nullopt);
}

// Names that are no users are compared with a stand-in of fixed cost, not the users' cost:
// with a cost-31 user (days of CPU per comparison) this returns in a fraction of a second,
// and would not return at all otherwise.
TEST(BasicAuth, UnknownUsersCostTheFixedStandIn) {
  std::string cost31 = Setting(31) + std::string(31, 'a');
  ASSERT_TRUE(IsBcryptHash(cost31)) << cost31;
  BasicAuth auth({{"alice", cost31}});
  EXPECT_FALSE(auth.Authorized(Basic("mallory:secret")));
  EXPECT_FALSE(auth.Authorized(Basic("mallory:secret")));
  EXPECT_EQ(auth.Remembered(Basic("mallory:secret")), false);
}

TEST(BasicAuth, IsBcryptHashTakesWhatCryptWrites) {
  EXPECT_TRUE(IsBcryptHash(Bcrypt("x")));
  EXPECT_TRUE(IsBcryptHash(Bcrypt("x", "$2y$")));
  EXPECT_TRUE(IsBcryptHash(Bcrypt("x", "$2a$")));
  std::string good = Bcrypt("x");
  for (std::string bad :
       {std::string("plain"), good.substr(0, 59), good + "A", "$2x$" + good.substr(4),
        "$1$" + good.substr(3), good.substr(0, 4) + "03" + good.substr(6),
        good.substr(0, 4) + "32" + good.substr(6), good.substr(0, 10) + "!" + good.substr(11),
        std::string()})
    EXPECT_FALSE(IsBcryptHash(bad)) << bad;
}

}  // namespace
}  // namespace skelvar::http
