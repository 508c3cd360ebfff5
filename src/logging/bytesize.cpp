#include "logging/bytesize.h"

#include <fmt/format.h>

#include <string>

#include "common/strings.h"

namespace skelvar::log {

namespace {

using u128 = unsigned __int128;

struct Unit {
  std::string_view name;
  uint64_t factor;
};

constexpr uint64_t kKilo = 1000;
constexpr uint64_t kKibi = 1024;

constexpr Unit kUnits[] = {
    {"", 1},
    {"b", 1},
    {"k", kKilo},
    {"kb", kKilo},
    {"ki", kKibi},
    {"kib", kKibi},
    {"m", kKilo * kKilo},
    {"mb", kKilo * kKilo},
    {"mi", kKibi * kKibi},
    {"mib", kKibi * kKibi},
    {"g", kKilo * kKilo * kKilo},
    {"gb", kKilo * kKilo * kKilo},
    {"gi", kKibi * kKibi * kKibi},
    {"gib", kKibi * kKibi * kKibi},
    {"t", kKilo * kKilo * kKilo * kKilo},
    {"tb", kKilo * kKilo * kKilo * kKilo},
    {"ti", kKibi * kKibi * kKibi * kKibi},
    {"tib", kKibi * kKibi * kKibi * kKibi},
    {"p", kKilo * kKilo * kKilo * kKilo * kKilo},
    {"pb", kKilo * kKilo * kKilo * kKilo * kKilo},
    {"pi", kKibi * kKibi * kKibi * kKibi * kKibi},
    {"pib", kKibi * kKibi * kKibi * kKibi * kKibi},
    {"e", kKilo * kKilo * kKilo * kKilo * kKilo * kKilo},
    {"eb", kKilo * kKilo * kKilo * kKilo * kKilo * kKilo},
    {"ei", kKibi * kKibi * kKibi * kKibi * kKibi * kKibi},
    {"eib", kKibi * kKibi * kKibi * kKibi * kKibi * kKibi},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Unicode White_Space, the set a settings writer may leave around a unit (a no-break
// space pasted from a document, say).
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t size;
    char32_t r = DecodeRune(s, 0, size);
    if (!IsSpaceRune(r)) break;
    s.remove_prefix(size);
  }
  while (!s.empty()) {
    // Step back to the start of the last rune (at most four bytes).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    size_t size;
    char32_t r = DecodeRune(s, start, size);
    if (start + size != s.size() || !IsSpaceRune(r)) break;
    s.remove_suffix(size);
  }
  return s;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Error InvalidNumber(std::string_view number) {
  return Error::New(fmt::format("strconv.ParseFloat: parsing {}: invalid syntax",
                                GoQuote(number)));
}

}  // namespace

Result<uint64_t> ParseByteSize(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && (IsDigit(text[end]) || text[end] == '.' || text[end] == ',')) ++end;
  std::string number;
  for (char c : text.substr(0, end)) {
    if (c != ',') number.push_back(c);
  }

  // The number is digits with at most one decimal point and at least one digit.
  size_t point = number.find('.');
  std::string_view whole = std::string_view(number).substr(0, point);
  std::string_view fraction;
  if (point != std::string::npos) fraction = std::string_view(number).substr(point + 1);
  if ((whole.empty() && fraction.empty()) || fraction.find('.') != std::string_view::npos)
    return InvalidNumber(number);

  std::string unit = ToLowerAscii(TrimSpace(text.substr(end)));
  uint64_t factor = 0;
  for (const Unit& u : kUnits) {
    if (u.name == unit) {
      factor = u.factor;
      break;
    }
  }
  if (factor == 0) return Error::New(fmt::format("unhandled size name: {}", unit));

  const u128 limit = static_cast<u128>(1) << 64;
  Error too_large = Error::New(fmt::format("too large: {}", text));

  // Exact decimal arithmetic: the whole part times the factor, plus the floor of the
  // fraction times the factor. Floating point would turn "1.005kb" into 1004 bytes.
  u128 bytes = 0;
  for (char c : whole) {
    bytes = bytes * 10 + static_cast<u128>(c - '0');
    if (bytes >= limit) return too_large;
  }
  bytes *= factor;  // < 2^64 * 2^60: no overflow in 128 bits
  if (bytes >= limit) return too_large;

  // floor(0.d1 d2 ... dn * factor), from the last digit back: each step keeps the floor
  // of (digit * factor + carry) / 10, which equals the floor of the exact value because
  // the dropped part of the carry is below one.
  u128 carry = 0;
  for (auto it = fraction.rbegin(); it != fraction.rend(); ++it) {
    carry = (static_cast<u128>(*it - '0') * factor + carry) / 10;
  }
  bytes += carry;
  if (bytes >= limit) return too_large;
  return static_cast<uint64_t>(bytes);
}

}  // namespace skelvar::log
