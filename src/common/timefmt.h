// Go-compatible time texts.
#pragma once

#include <chrono>
#include <string>

namespace skelvar {

// RFC 3339 in the host's local zone: "2024-03-02T14:05:09+02:00", "Z" for a zero offset.
// With `fraction`, up to nine fractional digits with trailing zeros dropped (Go's
// RFC3339Nano); without, whole seconds (Go's RFC3339).
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t, bool fraction);

// Same for a count of seconds since the Unix epoch (AMQP timestamps); -62135596800 is
// Go's zero time (year 1), which prints as "0001-01-01T00:00:00Z".
std::string FormatRFC3339Local(int64_t unix_seconds);

// Go's zero time in seconds since the Unix epoch.
inline constexpr int64_t kGoZeroTimeUnix = -62135596800LL;

}  // namespace skelvar
