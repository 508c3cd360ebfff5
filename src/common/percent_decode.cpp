/*
 * Copies the text byte by byte, turning each %XX into its byte and asking the caller's rules about
 * every byte in text order; the first refusal ends the walk.
 */
#include "common/percent_decode.h"

#include "common/ascii.h"

namespace skelvar {

Result<std::string> PercentDecode(std::string_view text, const PercentDecodeRules& rules) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '%') {
      if (rules.literal) {
        if (Error err = rules.literal(c)) return err;
      }
      out.push_back(c);
      continue;
    }
    // Both hex digits must lie inside the text, so "a%4" hands "%4" to malformed.
    const int hi = i + 2 < text.size() ? ascii::HexValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? ascii::HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return rules.malformed(text.substr(i, 3));
    const auto byte = static_cast<unsigned char>(hi << 4 | lo);
    if (rules.escaped) {
      if (Error err = rules.escaped(text.substr(i, 3), byte)) return err;
    }
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

}  // namespace skelvar
