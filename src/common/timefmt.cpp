/*
 * Formats Go's RFC 3339 texts. The time point overload splits its time into whole seconds and
 * nanoseconds. Format turns those into calendar fields with gmtime_r or localtime_r, then adds the
 * fraction and the zone.
 */
#include "common/timefmt.h"

#include <fmt/format.h>

#include <ctime>

namespace skelvar {

namespace {

std::string Format(int64_t secs, int64_t nanos, bool fraction, bool utc) {
  struct tm tm {};
  time_t tt = static_cast<time_t>(secs);
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction && nanos != 0) {
    // Nine digits, then trailing zeros dropped: 500000000 ns reads ".5".
    std::string digits = fmt::format("{:09d}", nanos);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  // tm_gmtoff is in seconds east of UTC; -19800 prints as "-05:30".
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t, bool fraction) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Division truncates toward zero, so -1 ns first gives remainder -1; flooring makes it second -1
  // plus 999999999 ns.
  if (rem < 0) {
    rem += 1000000000;
    secs -= 1;
  }
  return Format(secs, rem, fraction, false);
}

std::string FormatRFC3339Local(int64_t unix_seconds) {
  // Go's zero time carries the UTC location, so it always prints with "Z".
  return Format(unix_seconds, 0, false, unix_seconds == kGoZeroTimeUnix);
}

}  // namespace skelvar
