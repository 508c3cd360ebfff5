#include "http/favicon.h"

#include <cstdint>

namespace skelvar::http {

namespace {

constexpr int kSize = 32;

void PutLE(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

struct Pixel {
  uint8_t b, g, r, a;
};

// How much of a pixel the mark covers, sampled 4x4 per pixel for smooth edges.
Pixel Shade(int x, int y) {
  constexpr int kSamples = 4;
  int disc = 0, bar = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      double px = x + (sx + 0.5) / kSamples;
      double py = y + (sy + 0.5) / kSamples;  // from the top
      double dx = px - 16, dy = py - 16;
      if (dx * dx + dy * dy > 15.0 * 15.0) continue;
      ++disc;
      // Three rising bars standing on a common base line.
      bool in_bar =
          (py < 24 && ((px >= 8 && px < 12 && py >= 17) || (px >= 14 && px < 18 && py >= 12) ||
                       (px >= 20 && px < 24 && py >= 7)));
      if (in_bar) ++bar;
    }
  }
  if (disc == 0) return {0, 0, 0, 0};
  const Pixel blue{0xD6, 0x63, 0x1E, 0xFF};
  // Colour: blue blended towards white by the bar coverage within the disc.
  auto mix = [&](uint8_t c) { return static_cast<uint8_t>((c * (disc - bar) + 255 * bar) / disc); };
  return {mix(blue.b), mix(blue.g), mix(blue.r),
          static_cast<uint8_t>(255 * disc / (kSamples * kSamples))};
}

std::string BuildIcon() {
  constexpr uint32_t kPixelBytes = kSize * kSize * 4;  // 4,096
  constexpr uint32_t kMaskBytes = kSize * kSize / 8;   // 128: 32 rows of 4 bytes
  constexpr uint32_t kImageBytes = 40 + kPixelBytes + kMaskBytes;
  std::string out;
  out.reserve(6 + 16 + kImageBytes);
  // ICONDIR: reserved, type 1 (icon), one image.
  PutLE(out, 0, 2);
  PutLE(out, 1, 2);
  PutLE(out, 1, 2);
  // ICONDIRENTRY.
  out += static_cast<char>(kSize);  // width
  out += static_cast<char>(kSize);  // height
  out += '\0';                      // no palette
  out += '\0';                      // reserved
  PutLE(out, 1, 2);                 // colour planes
  PutLE(out, 32, 2);                // bits per pixel
  PutLE(out, kImageBytes, 4);
  PutLE(out, 22, 4);  // offset of the image
  // BITMAPINFOHEADER; the height counts the colour and the mask halves.
  PutLE(out, 40, 4);
  PutLE(out, kSize, 4);
  PutLE(out, kSize * 2, 4);
  PutLE(out, 1, 2);
  PutLE(out, 32, 2);
  PutLE(out, 0, 4);  // BI_RGB
  PutLE(out, kPixelBytes + kMaskBytes, 4);
  PutLE(out, 0, 4);
  PutLE(out, 0, 4);
  PutLE(out, 0, 4);
  PutLE(out, 0, 4);
  // Pixels, bottom row first.
  std::string mask(kMaskBytes, '\0');
  for (int row = 0; row < kSize; ++row) {
    int y = kSize - 1 - row;
    for (int x = 0; x < kSize; ++x) {
      Pixel p = Shade(x, y);
      out += static_cast<char>(p.b);
      out += static_cast<char>(p.g);
      out += static_cast<char>(p.r);
      out += static_cast<char>(p.a);
      if (p.a == 0) mask[row * 4 + x / 8] |= static_cast<char>(0x80 >> (x % 8));
    }
  }
  out += mask;
  return out;
}

}  // namespace

const std::string& FaviconBytes() {
  static const std::string kIcon = BuildIcon();
  return kIcon;
}

void favicon::ServeHTTP(ResponseWriter& w, const HttpRequest&) const {
  w.SetHeader("Content-Type", "image/x-icon");
  w.WriteHeader(200);
  (void)w.Write(body);
}

}  // namespace skelvar::http
