/*
 * Polls a condition against a steady-clock deadline, so wall-clock changes cannot shift a test's
 * wait.
 */
#include "support/wait_until.h"

#include <thread>

namespace skelvar::testing {

bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    // Checked after done, so a zero limit still tests the condition once.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace skelvar::testing
