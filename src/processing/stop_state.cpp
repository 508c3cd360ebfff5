/*
 * Tracks a two-step stop. Advance sends SIGTERM once the timeout passes or the abort is seen, then
 * SIGKILL after the grace. NextDeadline tells the waiting loop when to call Advance next.
 */
#include "processing/stop_state.h"

#include <signal.h>

#include <algorithm>

#include "common/deadline.h"

namespace skelvar::processing {

namespace {

using Clock = StopState::Clock;

}  // namespace

// A negative grace is clamped to zero, and a timeout of zero or less leaves stop_at_ at max, so
// only an abort starts a stop.
StopState::StopState(Clock::time_point started, const LaunchControl& control)
    : kill_grace_(std::max(control.kill_grace, std::chrono::nanoseconds::zero())),
      stop_at_(control.timeout > std::chrono::nanoseconds::zero()
                   ? SaturatingAdd(started, control.timeout)
                   : Clock::time_point::max()) {}

Clock::time_point StopState::NextDeadline() const {
  if (!stop_sent_) return stop_at_;
  return kill_sent_ ? Clock::time_point::max() : kill_at_;
}

StopState::Step StopState::Advance(Clock::time_point now, bool abort_hit) {
  if (!stop_sent_ && (abort_hit || now >= stop_at_)) {
    stop_sent_ = true;
    // For example, a SIGTERM at time t with a 5s grace makes SIGKILL due at t+5s.
    kill_at_ = SaturatingAdd(now, kill_grace_);
    return {SIGTERM, abort_hit ? Cause::kAbort : Cause::kTimeout};
  }
  if (stop_sent_ && !kill_sent_ && now >= kill_at_) {
    kill_sent_ = true;
    return {SIGKILL, Cause::kNone};
  }
  return {};
}

}  // namespace skelvar::processing
