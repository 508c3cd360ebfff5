#include "http/favicon.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/front_test_support.h"

namespace skelvar::http {
namespace {

uint32_t LE(const std::string& b, size_t off, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}

TEST(FaviconTest, IsA32By32ThirtyTwoBitIcon) {
  const std::string& ico = FaviconBytes();
  ASSERT_EQ(ico.size(), 4286u);
  // ICONDIR
  EXPECT_EQ(LE(ico, 0, 2), 0u);
  EXPECT_EQ(LE(ico, 2, 2), 1u);  // icon
  EXPECT_EQ(LE(ico, 4, 2), 1u);  // one image
  // ICONDIRENTRY
  EXPECT_EQ(LE(ico, 6, 1), 32u);
  EXPECT_EQ(LE(ico, 7, 1), 32u);
  EXPECT_EQ(LE(ico, 10, 2), 1u);
  EXPECT_EQ(LE(ico, 12, 2), 32u);
  EXPECT_EQ(LE(ico, 14, 4), 4264u);
  EXPECT_EQ(LE(ico, 18, 4), 22u);
  // BITMAPINFOHEADER at 22
  EXPECT_EQ(LE(ico, 22, 4), 40u);
  EXPECT_EQ(LE(ico, 26, 4), 32u);
  EXPECT_EQ(LE(ico, 30, 4), 64u);  // colour plus mask
  EXPECT_EQ(LE(ico, 34, 2), 1u);
  EXPECT_EQ(LE(ico, 36, 2), 32u);
  EXPECT_EQ(LE(ico, 38, 4), 0u);  // uncompressed

  // A picture, not a blank: opaque blue in the middle of the disc, white bars, transparent
  // corners, and a mask that agrees with the alpha channel.
  auto pixel = [&](int x, int y_from_top) {
    size_t off = 62 + (static_cast<size_t>(31 - y_from_top) * 32 + x) * 4;
    return std::array<uint8_t, 4>{
        static_cast<uint8_t>(ico[off]), static_cast<uint8_t>(ico[off + 1]),
        static_cast<uint8_t>(ico[off + 2]), static_cast<uint8_t>(ico[off + 3])};
  };
  auto masked = [&](int x, int y_from_top) {
    uint8_t byte = static_cast<uint8_t>(ico[62 + 4096 + (31 - y_from_top) * 4 + x / 8]);
    return (byte & (0x80 >> (x % 8))) != 0;
  };
  auto corner = pixel(0, 0);
  EXPECT_EQ(corner[3], 0);
  EXPECT_TRUE(masked(0, 0));
  auto blue = pixel(16, 4);
  EXPECT_EQ(blue[3], 255);
  EXPECT_GT(blue[0], blue[2]);  // more blue than red
  EXPECT_FALSE(masked(16, 4));
  auto bar = pixel(22, 20);
  EXPECT_EQ(bar[0], 255);
  EXPECT_EQ(bar[1], 255);
  EXPECT_EQ(bar[2], 255);
  int transparent = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      EXPECT_EQ(masked(x, y), pixel(x, y)[3] == 0) << x << "," << y;
      transparent += masked(x, y);
    }
  EXPECT_GT(transparent, 0);
  EXPECT_LT(transparent, 32 * 32 / 2);
}

TEST(FaviconTest, HandlerServesTheBytes) {
  favicon icon(FaviconBytes());
  testing::RecordingWriter w;
  HttpRequest r = testing::Get("/favicon.ico");
  r.method = "POST";  // the method is not looked at
  icon.ServeHTTP(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Type"), "image/x-icon");
  EXPECT_EQ(w.body, FaviconBytes());
}

}  // namespace
}  // namespace skelvar::http
