/*
 * Checks the zlib and gzip compressors by inflating their output with zlib itself: one-shot
 * Deflate over empty, repetitive, random and large inputs, the streaming Deflater whose output
 * arrives through a callback in several pieces, and the errors for use before Open and for a bad
 * level.
 */
#include "common/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace skelvar {
namespace {

// zlib's own inflate, told which wrapping to expect; fails the test on a broken stream.
std::string Inflate(const std::string& data, DeflateFormat format) {
  z_stream zs{};
  // Adding 16 to the 15-bit window tells inflateInit2 to expect a gzip header and trailer; plain
  // 15 expects the zlib wrapping.
  const int bits = format == DeflateFormat::kGzip ? 15 + 16 : 15;
  EXPECT_EQ(inflateInit2(&zs, bits), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc = Z_OK;
  // inflate returns Z_OK while it makes progress and Z_STREAM_END at the end; any other code, such
  // as a buffer error on a truncated stream, leaves the loop and fails the check below.
  while (rc == Z_OK) {
    char buf[4096];
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Appends only what this call produced: the buffer size less the room still free.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "not a complete stream";
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the stream";
  inflateEnd(&zs);
  return out;
}

// Incompressible, so that the output spans many of the helper's buffers.
std::string RandomBytes(size_t n) {
  std::mt19937 rng(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

TEST(DeflateTest, BothWrappingsReadBackWithZlib) {
  const std::string inputs[] = {"", "hello hello hello hello", RandomBytes(200000),
                                std::string(1 << 20, 'a')};
  for (DeflateFormat format : {DeflateFormat::kZlib, DeflateFormat::kGzip}) {
    for (const std::string& input : inputs) {
      Result<std::string> out = Deflate(input, format, kBestCompression);
      ASSERT_TRUE(out.ok()) << out.error().text();
      EXPECT_EQ(Inflate(*out, format), input) << input.size();
      // The wrapping's own magic: gzip's 1f 8b, zlib's 78 and level 9's DA.
      const std::string magic = format == DeflateFormat::kGzip ? "\x1f\x8b" : "\x78\xda";
      EXPECT_EQ(out->substr(0, 2), magic);
    }
  }
}

TEST(DeflateTest, StreamedPiecesMakeOneStream) {
  // Random bytes then a long run of one letter; 777 does not divide the 200000 bytes, so the last
  // write is short.
  const std::string input = RandomBytes(100000) + std::string(100000, 'z');
  std::string out;
  size_t pieces = 0;
  Deflater deflater(DeflateFormat::kZlib, kDefaultCompression, [&](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    out.append(piece);
    ++pieces;
  });
  // Open, Write and Finish return an Error that is false on success, so ASSERT_FALSE means the
  // call worked.
  ASSERT_FALSE(deflater.Open());
  for (size_t i = 0; i < input.size(); i += 777) {
    ASSERT_FALSE(deflater.Write(std::string_view(input).substr(i, 777)));
  }
  ASSERT_FALSE(deflater.Finish());
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(Inflate(out, DeflateFormat::kZlib), input);
}

TEST(DeflateTest, RefusesWorkBeforeOpenAndBadLevels) {
  Deflater unopened(DeflateFormat::kGzip, kDefaultCompression,
                    [](std::string_view) { ADD_FAILURE() << "nothing may come out"; });
  EXPECT_TRUE(unopened.Write("x"));
  EXPECT_TRUE(unopened.Finish());
  Deflater bad(DeflateFormat::kZlib, 42, [](std::string_view) {});
  Error err = bad.Open();
  ASSERT_TRUE(err);
  // rfind at position 0 tests that the message starts with the zlib prefix.
  EXPECT_EQ(err.text().rfind("zlib: ", 0), 0u) << err.text();
  EXPECT_TRUE(bad.Write("x"));
  EXPECT_FALSE(Deflate("x", DeflateFormat::kGzip, 42).ok());
}

}  // namespace
}  // namespace skelvar
