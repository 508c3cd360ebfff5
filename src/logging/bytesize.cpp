#include "logging/bytesize.h"

#include <fmt/format.h>

#include <string>

#include "common/ascii.h"
#include "common/strings.h"

namespace skelvar::log {

namespace {

using U128 = unsigned __int128;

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
    {"m", kKilo* kKilo},
    {"mb", kKilo* kKilo},
    {"mi", kKibi* kKibi},
    {"mib", kKibi* kKibi},
    {"g", kKilo* kKilo* kKilo},
    {"gb", kKilo* kKilo* kKilo},
    {"gi", kKibi* kKibi* kKibi},
    {"gib", kKibi* kKibi* kKibi},
    {"t", kKilo* kKilo* kKilo* kKilo},
    {"tb", kKilo* kKilo* kKilo* kKilo},
    {"ti", kKibi* kKibi* kKibi* kKibi},
    {"tib", kKibi* kKibi* kKibi* kKibi},
    {"p", kKilo* kKilo* kKilo* kKilo* kKilo},
    {"pb", kKilo* kKilo* kKilo* kKilo* kKilo},
    {"pi", kKibi* kKibi* kKibi* kKibi* kKibi},
    {"pib", kKibi* kKibi* kKibi* kKibi* kKibi},
    {"e", kKilo* kKilo* kKilo* kKilo* kKilo* kKilo},
    {"eb", kKilo* kKilo* kKilo* kKilo* kKilo* kKilo},
    {"ei", kKibi* kKibi* kKibi* kKibi* kKibi* kKibi},
    {"eib", kKibi* kKibi* kKibi* kKibi* kKibi* kKibi},
};

Error InvalidNumber(std::string_view number) {
  return Error::New(fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", GoQuote(number)));
}

}  // namespace

Result<uint64_t> ParseByteSize(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && (ascii::IsDigit(text[end]) || text[end] == '.' || text[end] == ',')) {
    ++end;
  }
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

  // Go's TrimSpace: a no-break space pasted from a document around the unit is a space too.
  std::string unit = ascii::Lower(TrimSpace(text.substr(end)));
  uint64_t factor = 0;
  for (const Unit& u : kUnits) {
    if (u.name == unit) {
      factor = u.factor;
      break;
    }
  }
  if (factor == 0) return Error::New(fmt::format("unhandled size name: {}", unit));

  const U128 limit = static_cast<U128>(1) << 64;
  Error too_large = Error::New(fmt::format("too large: {}", text));

  // Exact decimal arithmetic: the whole part times the factor, plus the floor of the
  // fraction times the factor. Floating point would turn "1.005kb" into 1004 bytes.
  U128 bytes = 0;
  for (char c : whole) {
    bytes = bytes * 10 + static_cast<U128>(c - '0');
    if (bytes >= limit) return too_large;
  }
  bytes *= factor;  // < 2^64 * 2^60: no overflow in 128 bits
  if (bytes >= limit) return too_large;

  // floor(0.d1 d2 ... dn * factor), from the last digit back: each step keeps the floor
  // of (digit * factor + carry) / 10, which equals the floor of the exact value because
  // the dropped part of the carry is below one.
  U128 carry = 0;
  for (auto it = fraction.rbegin(); it != fraction.rend(); ++it) {
    carry = (static_cast<U128>(*it - '0') * factor + carry) / 10;
  }
  bytes += carry;
  if (bytes >= limit) return too_large;
  return static_cast<uint64_t>(bytes);
}

}  // namespace skelvar::log
