/*
 * Hand-written UTF-8 decoding and encoding plus Go's character classes, with the Go-style quoting
 * built on them. DecodeRune is the one reader: TrimSpace, GoQuote and GoQuoteBack walk the text
 * through it. Its U+FFFD with size 1 is how they tell an invalid byte from a real U+FFFD.
 * Non-ASCII class tests search the range tables from unicode_tables.inc, while ASCII is answered
 * inline.
 */
#include "common/strings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/ascii.h"

namespace skelvar {

// Lead bytes C2–DF, E0–EF and F0–F4 open 2-, 3- and 4-byte sequences; any other byte of 0x80 or
// more gives U+FFFD at once.
char32_t DecodeRune(std::string_view s, size_t i, size_t& size) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  size = 1;
  if (c0 < 0x80) return c0;
  size_t need;
  char32_t r;
  char32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    r = c0 & 0x1F;
    min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    r = c0 & 0x0F;
    min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    r = c0 & 0x07;
    min = 0x10000;
  } else {
    return 0xFFFD;
  }
  for (size_t k = 1; k <= need; ++k) {
    // A sequence cut short by the end of the text consumes only its first byte.
    if (i + k >= s.size()) return 0xFFFD;
    unsigned char c = b(i + k);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (c & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates: E0 80 80 builds 0, below the
  // 0x800 minimum, and ED A0 80 builds 0xD800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  size = need + 1;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // For example, 0xE9 takes two bytes, 0xC0|0x03 and 0x80|0x29, which are C3 A9.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

struct Range {
  char32_t lo, hi;
};

#include "common/unicode_tables.inc"

// upper_bound finds the first range starting past r, so only the range before it can hold r; this
// needs ranges sorted by lo without overlaps.
bool InRanges(const Range* first, const Range* last, char32_t r) {
  const Range* it =
      std::upper_bound(first, last, r, [](char32_t v, const Range& g) { return v < g.lo; });
  return it != first && r <= std::prev(it)->hi;
}

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kLowerHex[b >> 4]);
  out.push_back(kLowerHex[b & 0xF]);
}

}  // namespace

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return InRanges(std::begin(kLetterRanges), std::end(kLetterRanges), r);
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return InRanges(std::begin(kDigitRanges), std::end(kDigitRanges), r);
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return InRanges(std::begin(kPrintRanges), std::end(kPrintRanges), r);
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t first = s.size();
  size_t last = 0;
  // Tracks where the first non-space rune starts and where the last one ends. An invalid byte
  // decodes to U+FFFD, which is not a space, so it is kept. An all-space text gives an empty view.
  for (size_t i = 0; i < s.size();) {
    size_t w;
    const char32_t r = DecodeRune(s, i, w);
    if (!IsSpace(r)) {
      if (first == s.size()) first = i;
      last = i + w;
    }
    i += w;
  }
  if (first == s.size()) return {};
  return s.substr(first, last - first);
}

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t size;
    const char32_t r = DecodeRune(s, i, size);
    // A well-formed U+FFFD takes three bytes and is printed as is; only a lone bad byte
    // is shown in hex.
    if (size == 1 && r == 0xFFFD) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += size;
    // IsPrint accepts the quote and the backslash, so they must be escaped before that test.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < ' ' || r == 0x7F) {
          AppendHexByte(out, static_cast<unsigned char>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
        }
    }
  }
  out.push_back('"');
  return out;
}

// One scan decides: the first rune that back quotes cannot show sends the whole text to GoQuote;
// otherwise it is copied unchanged, tabs included.
std::string GoQuoteBack(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t size;
    const char32_t r = DecodeRune(s, i, size);
    i += size;
    if (size > 1) {
      // Every other well-formed multi-byte rune is taken as printable; a byte-order mark
      // would vanish between the quotes.
      if (r == 0xFEFF) return GoQuote(s);
      continue;
    }
    if (r == 0xFFFD || (r < ' ' && r != '\t') || r == '`' || r == 0x7F) return GoQuote(s);
  }
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('`');
  out.append(s);
  out.push_back('`');
  return out;
}

// At least four upper-case digits, so 0x41 gives "U+0041 'A'". Values past U+10FFFF are never
// printed as a rune, since AppendRune would turn them into U+FFFD.
std::string GoCodePoint(char32_t r) {
  std::string out = fmt::format("U+{:04X}", static_cast<uint32_t>(r));
  if (r <= 0x10FFFF && IsPrint(r)) {
    out += " '";
    AppendRune(out, r);
    out += "'";
  }
  return out;
}

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = ascii::ToLower(text[0]);
  return text;
}

}  // namespace skelvar
