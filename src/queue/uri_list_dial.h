// The dial over a list of broker URIs (AmqpUrl may name several nodes of a cluster): one
// node after the other until one connects, each attempt with its share of the time left.
// Plain functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "logging/logger.h"
#include "queue/amqp/connection.h"
#include "queue/amqp/uri.h"

namespace skelvar::queue {

// The least time an attempt of DialFirstReachable gets while the deadline allows it.
inline constexpr std::chrono::milliseconds kMinAttemptTime{3000};

// The time limit of one dial attempt with `left` before the deadline and `attempts_left`
// attempts to go (this one included): an even share of what is left, so that a node that
// accepts but never answers cannot use up the time of the healthy ones after it, but at
// least kMinAttemptTime (a login takes a moment), never past the deadline nor past `limit`.
std::chrono::milliseconds AttemptTime(std::chrono::milliseconds left, size_t attempts_left,
                                      std::chrono::milliseconds limit);

// Dials `uris` one after the other, starting at `start` and wrapping, until one connects;
// each attempt has the dial settings of `options`, its time limit cut to its AttemptTime
// before `deadline`. Logs the address it reached (never the user information) and, at
// warning level, each failure that leaves another URI to try; with all of them failing,
// the last failure is the error. Once `options.stop` is requested it ends with ErrStopping.
Result<std::shared_ptr<amqp::AmqpConnection>> DialFirstReachable(
    const std::vector<amqp::AmqpURI>& uris, size_t start, const amqp::DialOptions& options,
    std::optional<std::chrono::steady_clock::time_point> deadline, const log::Entry& log);

}  // namespace skelvar::queue
