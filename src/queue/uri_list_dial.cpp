/*
 * Dials a rotating list of broker URIs and stops at the first that connects. When a deadline is
 * given, each attempt's time limit comes from AttemptTime.
 */
#include "queue/uri_list_dial.h"

#include <algorithm>

namespace skelvar::queue {

std::chrono::milliseconds AttemptTime(std::chrono::milliseconds left, size_t attempts_left,
                                      std::chrono::milliseconds limit) {
  using std::chrono::milliseconds;
  // Zero attempts left counts as one. Example: 9000 ms left over 3 attempts gives 3000 ms each.
  // 4000 ms over 4 gives 1000, raised to the 3000 ms minimum. With 2000 ms left, the min with left
  // cuts it back to 2000. The clamp keeps the result between 1 ms and limit.
  milliseconds share = left / static_cast<int64_t>(std::max<size_t>(attempts_left, 1));
  share = std::max(share, kMinAttemptTime);
  return std::clamp(std::min(share, left), milliseconds(1), limit);
}

Result<std::shared_ptr<amqp::AmqpConnection>> DialFirstReachable(
    const std::vector<amqp::AmqpURI>& uris, size_t start, const amqp::DialOptions& options,
    std::optional<std::chrono::steady_clock::time_point> deadline, const log::Entry& log) {
  // This error is returned only when uris is empty, since any attempt replaces it.
  Error last = Error::New("no broker URI to dial", ErrorKind::kAmqp);
  for (size_t i = 0; i < uris.size(); ++i) {
    if (options.stop.stop_requested()) return amqp::ErrStopping();
    // Example: with 3 URIs and start 4, the order is index 1, then 2, then 0.
    const amqp::AmqpURI& uri = uris[(start + i) % uris.size()];
    amqp::DialOptions attempt = options;
    if (deadline) {
      // Rounding up keeps a sub-millisecond remainder positive. A deadline already passed gives
      // zero or less, which AttemptTime clamps to 1 ms.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      attempt.timeout = AttemptTime(left, uris.size() - i, options.timeout);
    }
    auto connection = amqp::AmqpConnection::Dial(uri, attempt);
    // The check after the dial ends the loop as soon as a stop arrives during a long attempt. Even
    // a connection that succeeded is then not returned.
    if (options.stop.stop_requested()) return amqp::ErrStopping();
    if (connection.ok()) {
      // Which node of a list; with one URL there is nothing to tell, and a cycle's lines
      // stay as they always were.
      if (uris.size() > 1) log.Infof("Reached RabbitMQ at {}.", uri.Address());
      return connection;
    }
    last = connection.error();
    if (i + 1 < uris.size()) {
      log.Warnf("failed connecting RabbitMQ at {}: {}; trying the next URL", uri.Address(), last);
    }
  }
  return last;
}

}  // namespace skelvar::queue
