// Bounded polling for tests that wait on another process: every wait a test makes has a
// limit, so a hung peer fails the case instead of the whole binary.
#pragma once

#include <chrono>
#include <functional>

namespace skelvar::testing {

// Polls `done` every 50 ms until it holds or `limit` has passed; checks once more at the end.
bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done);

}  // namespace skelvar::testing
