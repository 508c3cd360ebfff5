#include "processing/stop_state.h"

#include <signal.h>

#include <algorithm>

namespace skelvar::processing {

namespace {

using Clock = StopState::Clock;

// `from + d`, or never for a bound too far to be met (a Go duration may be 290 years).
Clock::time_point After(Clock::time_point from, std::chrono::nanoseconds d) {
  if (d >= Clock::time_point::max() - from) return Clock::time_point::max();
  return from + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

StopState::StopState(Clock::time_point started, const LaunchControl& control)
    : kill_grace_(std::max(control.kill_grace, std::chrono::nanoseconds::zero())),
      stop_at_(control.timeout > std::chrono::nanoseconds::zero() ? After(started, control.timeout)
                                                                  : Clock::time_point::max()) {}

Clock::time_point StopState::NextDeadline() const {
  if (!stop_sent_) return stop_at_;
  return kill_sent_ ? Clock::time_point::max() : kill_at_;
}

StopState::Step StopState::Advance(Clock::time_point now, bool abort_hit) {
  if (!stop_sent_ && (abort_hit || now >= stop_at_)) {
    stop_sent_ = true;
    kill_at_ = After(now, kill_grace_);
    return {SIGTERM, abort_hit ? Cause::kAbort : Cause::kTimeout};
  }
  if (stop_sent_ && !kill_sent_ && now >= kill_at_) {
    kill_sent_ = true;
    return {SIGKILL, Cause::kNone};
  }
  return {};
}

}  // namespace skelvar::processing
