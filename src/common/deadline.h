// Time points from settings: a duration taken from the YAML file or a flag may be as long as
// Go allows (292 years), which overflows a clock's time point when added to now. Every
// setting or deadline added to a time point goes through SaturatingAdd, so that a bound too
// far to be met means "never" (time_point::max()), and one too far back "long ago".
#pragma once

#include <chrono>
#include <limits>
#include <type_traits>

namespace skelvar {

// `from + d`, clamped to the time point's range instead of wrapping around.
template <class Clock, class Dur, class Rep, class Period>
constexpr std::chrono::time_point<Clock, Dur> SaturatingAdd(
    std::chrono::time_point<Clock, Dur> from, std::chrono::duration<Rep, Period> d) {
  using TP = std::chrono::time_point<Clock, Dur>;
  using R = typename Dur::rep;
  static_assert(std::is_integral_v<R>, "time points with integer ticks");
  // `d` in the time point's ticks, clamped first: a coarser unit may not fit them at all.
  const long double wide =
      std::chrono::duration_cast<std::chrono::duration<long double, typename Dur::period>>(d)
          .count();
  constexpr auto kMax = static_cast<long double>(std::numeric_limits<R>::max());
  constexpr auto kMin = static_cast<long double>(std::numeric_limits<R>::min());
  const long double sum = static_cast<long double>(from.time_since_epoch().count()) + wide;
  if (sum >= kMax) return TP::max();
  if (sum <= kMin) return TP::min();
  // In range: exact in integers when `d` fits the ticks on its own.
  if (wide < kMax && wide > kMin) {
    R out;
    if (!__builtin_add_overflow(from.time_since_epoch().count(),
                                std::chrono::duration_cast<Dur>(d).count(), &out)) {
      return TP(Dur(out));
    }
  }
  return TP(Dur(static_cast<R>(sum)));
}

// The steady-clock moment `d` from now, saturated.
template <class Rep, class Period>
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::duration<Rep, Period> d) {
  return SaturatingAdd(std::chrono::steady_clock::now(), d);
}

}  // namespace skelvar
