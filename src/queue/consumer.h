// The broker consumer of one consume cycle: NewConsumerFromConfig connects and declares
// the topology (Setup and its steps); the cycle runner RunConsumeCycle registers the consumer,
// hands every delivery to the processor one at a time and maps how the cycle ended.
//
// A scrape builds a consumer, starts its cycle in the service's Cycles (cycles.h) and asks
// it to end with RequestStop: once the broker has answered the registration the cycle
// cancels its consumer, processes and settles every delivery it still receives, closes its
// connection and ends.
//
// A cycle starts no execution once its connection or channel is lost (the broker has
// requeued everything unsettled, so what is buffered is dropped) or once it is cancelled
// (SIGTERM, the service's stop): what it then still receives goes back with a negative
// acknowledgement.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/exporter_counters.h"
#include "common/handoff.h"
#include "common/mutex.h"
#include "logging/logger.h"
#include "queue/amqp/channel.h"
#include "queue/amqp/connection.h"
#include "queue/amqp/waker.h"
#include "consumer_config/config.h"
#include "queue/processor_iface.h"

namespace skelvar::queue {

// Writes one info line to the cycle's command output log (Part of message processing);
// empty when the cycle has none.
using OutputLog = std::function<void(const std::string& line)>;

// The result of Consumer::Consume, handed from its task to the cycle runner. The task
// waits until the runner has taken it. Thread-safe; `task` is the runner's alone.
class CycleResult {
 public:
  explicit CycleResult(std::shared_ptr<amqp::Waker> waker) : waker_(std::move(waker)) {}
  ~CycleResult();
  // Task side: blocks until taken.
  void Deliver(Error result) EXCLUDES(mu_);
  // Runner side.
  std::optional<Error> TryTake() EXCLUDES(mu_);
  Error Take() EXCLUDES(mu_);
  const std::shared_ptr<amqp::Waker>& waker() const { return waker_; }

  std::thread task;

 private:
  std::shared_ptr<amqp::Waker> waker_;
  Handoff<Error> slot_{1};
  Mutex mu_;
  CondVar cv_{&mu_};
  bool taken_ GUARDED_BY(mu_) = false;
};

class Consumer {
 public:
  std::shared_ptr<amqp::Connection> Connection;
  std::shared_ptr<amqp::Channel> Channel;
  std::string Queue;
  std::string Tag;
  std::shared_ptr<queue::Processor> Processor;
  log::Entry Log{{}};
  std::atomic<bool> canceled{false};
  // Where the cycle's registration and its end are counted. Never null.
  std::shared_ptr<ExporterCounters> Counters = std::make_shared<ExporterCounters>();

  ~Consumer();

  // Registers with the broker, starts the delivery loop and waits for the cycle to end.
  Error Consume(std::stop_token scope);
  // Registers the consumer; the delivery stream.
  Result<std::shared_ptr<amqp::DeliveryStream>> startConsuming();
  // Waits for whichever ends the cycle first.
  Error handleConsumeEvents(std::stop_token scope, Handoff<Error>& close_notices,
                            Handoff<Error>& loop_report);
  // The delivery loop.
  void consume(std::shared_ptr<amqp::DeliveryStream> stream, Handoff<Error>& loop_report);
  // Closes the broker connection (no error without one).
  Error Close();

  // Asks a started (or starting) cycle to end: see the file comment. Returns at once.
  void RequestStop();

  // Waits for the delivery loop task, if one was started. Called by the cycle runner.
  void JoinLoop() EXCLUDES(loop_mu_);

  // The broker has confirmed the registration.
  bool Registered() const { return registered_.load(); }
  // A close from the broker that came while the cycle drained after its cancel (the
  // cycle's own end is then clean). Read by the runner once the cycle's result is taken.
  const Error& DrainLoss() const { return drain_loss_; }

 private:
  // The loop task's entry: nothing thrown leaves it.
  void runLoop(std::shared_ptr<amqp::DeliveryStream> stream, Handoff<Error>& loop_report);

  std::shared_ptr<amqp::Waker> events_ = std::make_shared<amqp::Waker>();
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> registered_{false};
  Error drain_loss_;  // written by the consume task before it delivers its result
  Mutex loop_mu_;
  std::thread loop_ GUARDED_BY(loop_mu_);
};

// The queue arguments of the configuration, in their fixed order.
amqp::Table queueArgs(const consumer_config::Config& config);

// Declares the topology on an open channel.
Error Setup(const consumer_config::Config& config, amqp::Channel& channel, const log::Entry& log);

// The least time an attempt of dialFirstReachable gets while the deadline allows it.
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
Result<std::shared_ptr<amqp::AmqpConnection>> dialFirstReachable(
    const std::vector<amqp::AmqpURI>& uris, size_t start, const amqp::DialOptions& options,
    std::optional<std::chrono::steady_clock::time_point> deadline, const log::Entry& log);

// Connects (dialFirstReachable over the URIs of AmqpUrl, starting at a random one, so that
// exporters given the same list spread over its nodes), opens a channel and runs Setup.
// Whatever was opened is closed again when a later step fails. With a `deadline`, the
// dial, the set-up and the later consumer registration each give up when it passes (a
// time-out error, which the step wraps as it wraps any failure); once `stop` is requested
// they give up at once (ErrStopping, wrapped the same way). Both are dropped once the
// consumer is registered. The step that fails is counted in `counters`, which the consumer
// keeps for its registration and its end.
Result<std::shared_ptr<Consumer>> NewConsumerFromConfig(
    const consumer_config::Config& config, std::shared_ptr<queue::Processor> processor,
    log::Entry log = log::Entry({}),
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
    std::stop_token stop = {}, std::shared_ptr<ExporterCounters> counters = nullptr);

// The cycle runner: one whole cycle, its mapped end error. Releases the cycle's
// connection and tasks before it returns. `stop` (the service's stop) ends the cycle as
// SIGTERM does.
Error RunConsumeCycle(std::shared_ptr<Consumer> consumer, OutputLog output,
                      std::stop_token stop = {});
// Maps a cycle's end error.
Error checkConsumeError(const Error& error);

}  // namespace skelvar::queue
