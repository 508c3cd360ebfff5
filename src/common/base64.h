// Standard base64 (RFC 4648 section 4): alphabet A-Z a-z 0-9 + /, '=' padding, no line
// breaks.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace skelvar {

std::string Base64Encode(std::string_view data);
// Strict: rejects other characters, bad padding and non-zero trailing bits.
Result<std::string> Base64Decode(std::string_view text);

// A streaming encoder: bytes written in any chunking give the same text as Base64Encode of
// their concatenation. Close writes the final partial group; closing twice does nothing.
class Base64Encoder {
 public:
  explicit Base64Encoder(std::string& out) : out_(out) {}
  void Write(std::string_view data);
  void Close();

 private:
  std::string& out_;
  unsigned char pending_[2] = {0, 0};
  int npending_ = 0;
  bool closed_ = false;
};

}  // namespace skelvar
