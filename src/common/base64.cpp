/*
 * Encodes bytes as standard padded base64 and decodes it strictly. Base64Encode runs the streaming
 * Base64Encoder over one buffer. Write turns each complete 3-byte group into 4 characters at once
 * and keeps up to 2 leftover bytes in pending_; the next Write completes them, or Close pads them
 * with '='. Base64Decode works on 4-character quartets through a lookup built at compile time from
 * the alphabet.
 */
#include "common/base64.h"

#include <array>

namespace skelvar {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs up to three bytes high-first into 24 bits and emits four 6-bit indices; missing bytes
// count as zero and their characters become '=': one byte 65 gives indices 16 and 16, so "QQ==".
void EncodeGroup(std::string& out, const unsigned char* in, int n) {
  unsigned v = unsigned(in[0]) << 16;
  if (n > 1) v |= unsigned(in[1]) << 8;
  if (n > 2) v |= in[2];
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
  out += n > 2 ? kAlphabet[v & 63] : '=';
}

constexpr std::array<int8_t, 256> DecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  Base64Encoder enc(out);
  enc.Write(data);
  enc.Close();
  return out;
}

void Base64Encoder::Write(std::string_view data) {
  if (closed_) return;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  out_.reserve(out_.size() + (n + npending_ + 2) / 3 * 4);
  // Completes a group begun by an earlier Write one byte at a time; afterwards either the input or
  // pending_ is empty, so at most 2 bytes stay pending after the loops below.
  while (n > 0 && npending_ > 0 && npending_ < 3) {
    if (npending_ == 2) {
      unsigned char group[3] = {pending_[0], pending_[1], *p};
      EncodeGroup(out_, group, 3);
      npending_ = 0;
    } else {
      pending_[npending_++] = *p;
    }
    ++p;
    --n;
  }
  for (; n >= 3; p += 3, n -= 3) EncodeGroup(out_, p, 3);
  for (; n > 0; ++p, --n) pending_[npending_++] = *p;
}

void Base64Encoder::Close() {
  if (closed_) return;
  closed_ = true;
  if (npending_ > 0) EncodeGroup(out_, pending_, npending_);
  npending_ = 0;
}

Result<std::string> Base64Decode(std::string_view text) {
  static constexpr auto kTable = DecodeTable();
  if (text.size() % 4 != 0) return Error::New("illegal base64 data: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int vals[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // '=' counts only in the last quartet and only in its third or fourth place; a data
      // character after it fails through pad > 0.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        vals[j] = 0;
        ++pad;
        continue;
      }
      int v = kTable[static_cast<unsigned char>(c)];
      if (v < 0 || pad > 0) {
        return Error::New(fmt::format("illegal base64 data at input byte {}", i + j));
      }
      vals[j] = v;
    }
    unsigned v = (unsigned(vals[0]) << 18) | (unsigned(vals[1]) << 12) | (unsigned(vals[2]) << 6) |
                 unsigned(vals[3]);
    // The padding bits must be zero: "QQ==" decodes to the single byte 65, but "QR==" leaves a set
    // bit and fails.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) {
      return Error::New(fmt::format("illegal base64 data at input byte {}", i + 3 - pad));
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace skelvar
