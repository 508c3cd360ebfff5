// ASCII text helpers: letter case, character classes, hex digits, trimming and splitting.
// Protocol names, header values, units and file keys compare in ASCII only, whatever the
// locale says; std::tolower and friends would follow the locale and take an int.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace skelvar::ascii {

constexpr char ToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ToUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// The C0 controls and DEL: what must not reach a one-line text or a header value raw.
constexpr bool IsControl(char c) { return (c >= 0 && c < 0x20) || c == 0x7f; }
// A printable ASCII character, the space included; bytes past ASCII are not.
constexpr bool IsPrint(char c) { return c >= 0x20 && c < 0x7f; }

// The value of a hexadecimal digit in either case, or -1.
constexpr int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsHexDigit(char c) { return HexValue(c) >= 0; }

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

inline std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpper(c);
  return out;
}

// Equal but for the case of ASCII letters.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// A blank is a space or a tab, as in HTTP headers and in our lists of URLs.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// `s` without the blanks at either end.
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Every piece between the separators, empty ones included: "a,,b" gives "a", "", "b" and
// "" gives one empty piece.
inline std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

// The words between runs of blanks; blanks only, or nothing, give none. Other whitespace
// stays inside a word (a URL list leaves it for the URI parser to refuse).
inline std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> words;
  for (;;) {
    const size_t start = s.find_first_not_of(" \t");
    if (start == std::string_view::npos) return words;
    s.remove_prefix(start);
    const size_t end = std::min(s.find_first_of(" \t"), s.size());
    words.push_back(s.substr(0, end));
    s.remove_prefix(end);
  }
}

}  // namespace skelvar::ascii
