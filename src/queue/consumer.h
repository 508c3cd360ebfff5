// Consumer: the broker consumer of one consume cycle. NewConsumerFromConfig connects and
// declares the topology (topology.h); the cycle runner (cycle_runner.h) runs Consume in a
// task of its own, which registers the consumer and hands every delivery to the processor
// one at a time.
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
//
// Thread-safe: Consume runs on the cycle's task and starts the delivery loop on another;
// RequestStop, Close and the accessors may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/exporter_counters.h"
#include "common/handoff.h"
#include "common/mutex.h"
#include "consumer_config/config.h"
#include "logging/logger.h"
#include "queue/amqp/channel.h"
#include "queue/amqp/waker.h"
#include "queue/processor_iface.h"

namespace skelvar::queue {

class Consumer {
 public:
  // A consumer of `queue` under the consumer tag `tag` on `channel` of `connection`, both
  // open. `connection` may be null: such a consumer has nothing to close. Registrations
  // and ends are counted in `counters` (a fresh set when null).
  Consumer(std::shared_ptr<amqp::Connection> connection, std::shared_ptr<amqp::Channel> channel,
           std::string queue, std::string tag, std::shared_ptr<queue::Processor> processor,
           log::Entry log, std::shared_ptr<ExporterCounters> counters);
  // Waits for the delivery loop task, if one was started.
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Registers with the broker, starts the delivery loop and waits for the cycle to end.
  // Called once, by the cycle runner's task.
  Error Consume(std::stop_token scope);
  // Closes the broker connection (no error without one).
  Error Close();

  // Asks a started (or starting) cycle to end: see the file comment. Returns at once.
  void RequestStop();

  // Waits for the delivery loop task, if one was started. Called by the cycle runner.
  void JoinLoop() EXCLUDES(mu_);

  const std::shared_ptr<amqp::Connection>& Connection() const { return connection_; }
  const std::string& Queue() const { return queue_; }
  const std::string& Tag() const { return tag_; }
  const std::shared_ptr<queue::Processor>& Processor() const { return processor_; }
  const log::Entry& Log() const { return log_; }
  // Where the cycle's registration and its end are counted. Never null.
  const std::shared_ptr<ExporterCounters>& counters() const { return counters_; }

  // The cycle was cancelled (SIGTERM, the service's stop): it starts nothing more.
  bool canceled() const { return canceled_.load(); }
  // The broker has confirmed the registration.
  bool Registered() const { return registered_.load(); }
  // A close from the broker that came while the cycle drained after its cancel (the
  // cycle's own end is then clean). Read by the runner once the cycle's result is taken.
  Error DrainLoss() const EXCLUDES(mu_);

  Error TEST_handleConsumeEvents(std::stop_token scope, Handoff<Error>& close_notices,
                                 Handoff<Error>& loop_report) {
    return handleConsumeEvents(scope, close_notices, loop_report);
  }

 private:
  // Registers the consumer; the delivery stream.
  Result<std::shared_ptr<amqp::DeliveryStream>> startConsuming();
  // Waits for whichever ends the cycle first.
  Error handleConsumeEvents(std::stop_token scope, Handoff<Error>& close_notices,
                            Handoff<Error>& loop_report);
  // The loop task's entry: nothing thrown leaves it.
  void RunLoop(std::shared_ptr<amqp::DeliveryStream> stream, Handoff<Error>& loop_report);
  // The delivery loop.
  void consume(std::shared_ptr<amqp::DeliveryStream> stream, Handoff<Error>& loop_report);

  // Constant after construction.
  const std::shared_ptr<amqp::Connection> connection_;
  const std::shared_ptr<amqp::Channel> channel_;
  const std::string queue_;
  const std::string tag_;
  const std::shared_ptr<queue::Processor> processor_;
  const log::Entry log_;
  const std::shared_ptr<ExporterCounters> counters_;
  // Woken by whatever may end the cycle (the loop's report, a close notice, a stop).
  const std::shared_ptr<amqp::Waker> events_ = std::make_shared<amqp::Waker>();

  // Flags set once by the cycle's tasks or a stop request, read by any thread.
  std::atomic<bool> canceled_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> registered_{false};

  // State below is protected by mu_.
  mutable Mutex mu_;
  Error drain_loss_ GUARDED_BY(mu_);
  std::thread loop_ GUARDED_BY(mu_);
};

// Connects (DialFirstReachable over the URIs of AmqpUrl, starting at a random one, so that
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

}  // namespace skelvar::queue
