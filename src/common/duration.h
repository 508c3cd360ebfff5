// Go-style durations and integers: the text forms used by the command line and the YAML
// file ("1s", "1m30s", "168h", "-1.5h", "300ms", "2us"; "100", "0x10", "1_000"), parsed and
// printed exactly as Go's time and strconv packages do, error texts included.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skelvar {

// Go's time.ParseDuration: [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+ with the units ns, us (µs, μs),
// ms, s, m, h; "0" alone needs no unit. Errors, as Go words them:
//   time: invalid duration "x"
//   time: missing unit in duration "1"
//   time: unknown unit "x" in duration "1x"
// and "time: invalid duration ..." for a value outside the signed 64-bit nanosecond range.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Go's Duration.String(): "1m30s", "168h0m0s", "1.5s", "300ms", "2µs", "0s", "-1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's quoting in time's error texts: double quotes, '"' and '\' escaped, every byte that is
// a control or non-ASCII written as \xNN.
std::string GoTimeQuote(std::string_view text);

// Go's strconv.ParseInt(text, 0, 64): optional sign, then decimal, 0x/0o/0b prefixes or a
// leading 0 for octal, "_" between digits. Errors:
//   strconv.ParseInt: parsing "x": invalid syntax        (kind kGeneric, code 1)
//   strconv.ParseInt: parsing "1e99": value out of range (kind kGeneric, code 2)
inline constexpr int kParseIntSyntax = 1;
inline constexpr int kParseIntRange = 2;
Result<int64_t> ParseGoInt(std::string_view text);

}  // namespace skelvar
