/*
 * Checks the base64 encoder and decoder: known plain and encoded pairs in both directions, a
 * streaming encoder fed in many chunk sizes against the one-shot result, and malformed texts the
 * decoder must refuse.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace skelvar {
namespace {

TEST(Base64Test, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\xfb\xff\xbf", 3), "+/+/"},  // the two last letters of the alphabet
  };
  // Lengths 0 to 6 cover every remainder mod 3, so one-'=' and two-'=' padding are both encoded
  // and decoded.
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto back = Base64Decode(encoded);
    ASSERT_TRUE(back.ok()) << encoded;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64Test, StreamingMatchesOneShotForEveryChunking) {
  std::mt19937 rng(7);
  std::string data(1000, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  const std::string want = Base64Encode(data);
  // Chunk sizes that are not multiples of 3 leave a partial group in the encoder between writes;
  // 999 leaves one last byte for a second write.
  for (size_t chunk : {1, 2, 3, 4, 5, 7, 64, 999}) {
    std::string out;
    Base64Encoder enc(out);
    for (size_t i = 0; i < data.size(); i += chunk)
      enc.Write(std::string_view(data).substr(i, chunk));
    enc.Close();
    enc.Close();  // a second close adds nothing
    EXPECT_EQ(out, want) << "chunk " << chunk;
  }
  auto back = Base64Decode(want);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, data);
}

TEST(Base64Test, DecodeRejectsMalformedText) {
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n",
                               "Zg==Zg==", "Zm-v", "Zm_v", "=Zm9"}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace skelvar
