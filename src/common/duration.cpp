/*
 * Parses and prints Go-style durations and parses Go-style integers, all on unsigned 64-bit
 * magnitudes with the sign applied at the end. ParseDuration reads segments of number, optional
 * fraction and unit through LeadingInt, LeadingFraction and UnitFactor, summing nanoseconds and
 * checking each step against a limit of 2^63. FormatDuration builds its text right to left, with
 * FmtFrac and FmtInt prepending digits before the unit letters. ParseGoInt accumulates digits in
 * the detected base, then checks underscore placement on the whole text through UnderscoreOK.
 */
#include "common/duration.h"

#include <cstdint>
#include <map>

#include "common/ascii.h"
#include "common/strings.h"

namespace skelvar {

namespace {

// 2^63 is the magnitude of the most negative int64, so a result may reach it only with a '-' sign;
// positive results stop one below it.
constexpr uint64_t kMax = uint64_t{1} << 63;

Error Invalid(std::string_view orig) {
  return Error::New("time: invalid duration " + GoTimeQuote(orig));
}

// Leading [0-9]*; false on overflow past 1<<63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (!ascii::IsDigit(c)) break;
    // Checked before multiplying, so x * 10 cannot wrap around uint64.
    if (x > kMax / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kMax) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading [0-9]* of a fraction: stops accumulating precision on overflow, never fails.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (!ascii::IsDigit(c)) break;
    if (overflow) continue;
    // Once further digits would pass the limit, the rest are consumed but ignored, and scale stays
    // 10 to the number of digits kept: ".25" gives x = 25, scale = 100.
    if (x > (kMax - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kMax) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitFactor(std::string_view u) {
  static const std::map<std::string_view, uint64_t> kUnits = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ull * 1000000000},
      {"h", 3600ull * 1000000000},
  };
  auto it = kUnits.find(u);
  // Nanoseconds per unit, matched exactly and case-sensitively; 0 marks an unknown unit.
  return it == kUnits.end() ? 0 : it->second;
}

// Puts the fraction of v/10^prec in front of `out` (trailing zeros dropped, no point when
// the fraction is zero) and returns the integer part.
uint64_t FmtFrac(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // Works from the lowest digit and skips zeros until the first non-zero one: v = 1500000000 with
  // prec 9 yields ".5" and returns 1.
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void FmtInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string GoTimeQuote(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    // Bytes below space or at or above 0x80 become \x followed by two lowercase hex digits.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view orig = text;
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // "0" needs no unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(orig);
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || ascii::IsDigit(s[0]))) return Invalid(orig);
    size_t before = s.size();
    if (!LeadingInt(s, v)) return Invalid(orig);
    // A segment needs digits before or after the point, so "." and ".s" are invalid.
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t n = s.size();
      LeadingFraction(s, f, scale);
      post = n != s.size();
    }
    if (!pre && !post) return Invalid(orig);
    // The unit is everything up to the next digit or '.', so "1h30m" splits into 1 with "h" and 30
    // with "m".
    size_t i = 0;
    for (; i < s.size(); i++) {
      char c = s[i];
      if (c == '.' || ascii::IsDigit(c)) break;
    }
    if (i == 0) return Error::New("time: missing unit in duration " + GoTimeQuote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitFactor(u);
    if (unit == 0) {
      return Error::New("time: unknown unit " + GoTimeQuote(u) + " in duration " +
                        GoTimeQuote(orig));
    }
    if (v > kMax / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // float64 keeps fractions of an hour nanosecond-accurate (at most 3.6e12 here).
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return Invalid(orig);
    }
    d += v;
    if (d > kMax) return Invalid(orig);
  }
  if (neg) {
    // -(1<<63) is representable; two's complement negation of the magnitude.
    return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  }
  if (d > kMax - 1) return Invalid(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string FormatDuration(std::chrono::nanoseconds dur) {
  int64_t d = dur.count();
  bool neg = d < 0;
  // Negating in unsigned also covers the most negative value, whose magnitude int64 cannot hold.
  uint64_t u = static_cast<uint64_t>(d);
  if (neg) u = 0 - u;
  std::string out;
  // Below one second a single unit is used with up to its sub-unit precision: 1500000 ns prints
  // "1.5ms".
  if (u < 1000000000ull) {
    int prec = 0;
    std::string unit;
    if (u == 0) return "0s";
    if (u < 1000ull) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ull) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    u = FmtFrac(out, u, prec);
    FmtInt(out, u);
  } else {
    out = "s";
    u = FmtFrac(out, u, 9);
    FmtInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      FmtInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        FmtInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

namespace {

using ascii::ToLower;

// Underscores may only separate digits (or follow a base prefix).
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the last character: '^' for the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else; "1__0", "_1" and "1_" fail, while "0x_1" passes.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (ToLower(s[1]) == 'b' || ToLower(s[1]) == 'o' || ToLower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = ToLower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if (ascii::IsDigit(c) || (hex && ascii::IsHexDigit(c))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<int64_t> ParseGoInt(std::string_view text) {
  auto fail = [&](int code) {
    return Error::New(std::string("strconv.ParseInt: parsing ") + GoQuote(text) +
                          (code == kParseIntSyntax ? ": invalid syntax" : ": value out of range"),
                      ErrorKind::kGeneric, code);
  };
  std::string_view s = text;
  if (s.empty()) return fail(kParseIntSyntax);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail(kParseIntSyntax);
  int base = 10;
  // A base prefix needs a digit after it; otherwise a leading 0 means octal, so "010" is 8, "0"
  // alone is 0 and "0x" fails on the x.
  if (s[0] == '0') {
    if (s.size() >= 3 && ToLower(s[1]) == 'b')
      base = 2, s.remove_prefix(2);
    else if (s.size() >= 3 && ToLower(s[1]) == 'o')
      base = 8, s.remove_prefix(2);
    else if (s.size() >= 3 && ToLower(s[1]) == 'x')
      base = 16, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  uint64_t n = 0;
  bool underscores = false;
  // Letters map to 10 through 35 and must be below the base; underscores are skipped here and
  // checked on the whole text afterwards.
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (ascii::IsDigit(c)) {
      d = c - '0';
    } else if (ToLower(c) >= 'a' && ToLower(c) <= 'z') {
      d = ToLower(c) - 'a' + 10;
    } else {
      return fail(kParseIntSyntax);
    }
    if (d >= base) return fail(kParseIntSyntax);
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return fail(kParseIntRange);
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !UnderscoreOK(text)) return fail(kParseIntSyntax);
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  // Positive values must stay below 2^63; a negative one may reach it, giving the most negative
  // int64.
  if (!neg && n >= kCutoff) return fail(kParseIntRange);
  if (neg && n > kCutoff) return fail(kParseIntRange);
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

}  // namespace skelvar
