// StopState: when a running child is stopped, and how. Past the launch's timeout, or once
// its abort is requested, the child's group gets SIGTERM; SIGKILL follows after the grace.
#pragma once

#include <chrono>

#include "processing/launcher.h"

namespace skelvar::processing {

class StopState {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Cause { kNone, kTimeout, kAbort };
  // What one Advance decided: the signal due now (0: none), and what started the stop
  // when it starts now.
  struct Step {
    int signal = 0;
    Cause cause = Cause::kNone;
  };

  StopState(Clock::time_point started, const LaunchControl& control);

  // The moment the next signal is due; Clock::time_point::max() when none is.
  Clock::time_point NextDeadline() const;
  // Moves on to `now`; `abort_hit`: the abort was seen requested.
  Step Advance(Clock::time_point now, bool abort_hit);
  bool stop_sent() const { return stop_sent_; }
  bool kill_sent() const { return kill_sent_; }

 private:
  std::chrono::nanoseconds kill_grace_;
  Clock::time_point stop_at_;
  Clock::time_point kill_at_ = Clock::time_point::max();
  bool stop_sent_ = false;
  bool kill_sent_ = false;
};

}  // namespace skelvar::processing
