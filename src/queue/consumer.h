// The broker consumer of one consume cycle: NewConsumerFromConfig connects and declares
// the topology (Setup and its steps); the cycle runner `consume` registers the consumer,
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
#include <condition_variable>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "logging/logger.h"
#include "queue/amqp_channel.h"
#include "queue/amqp_client.h"
#include "queue/config.h"
#include "queue/processor_iface.h"

namespace skelvar::queue {

// Wakes one waiter on several sources: every source makes itself ready first, then calls
// Notify(). The waiter reads Generation() before it looks at the sources and, when none
// is ready, waits for a later generation, so no readiness is missed.
class Waker {
 public:
  void Notify();
  uint64_t Generation() const;
  void WaitAfter(uint64_t generation);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
};

// Writes one info line to the cycle's command output log (Part of message processing);
// empty when the cycle has none.
using OutputLog = std::function<void(const std::string& line)>;

// The result of Consumer::Consume, handed from its task to the cycle runner. The task
// waits until the runner has taken it.
class CycleResult {
 public:
  explicit CycleResult(std::shared_ptr<Waker> waker) : waker_(std::move(waker)) {}
  ~CycleResult();
  // Task side: blocks until taken.
  void Deliver(Error result);
  // Runner side.
  std::optional<Error> TryTake();
  Error Take();
  const std::shared_ptr<Waker>& waker() const { return waker_; }

  std::thread task;

 private:
  std::shared_ptr<Waker> waker_;
  skelvar::Channel<Error> slot_{1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false;
};

class Consumer {
 public:
  std::shared_ptr<queue::Connection> Connection;
  std::shared_ptr<queue::Channel> Channel;
  std::string Queue;
  std::string Tag;
  std::shared_ptr<queue::Processor> Processor;
  log::Entry Log{{}};
  std::atomic<bool> canceled{false};

  ~Consumer();

  // Registers with the broker, starts the delivery loop and waits for the cycle to end.
  Error Consume(std::stop_token scope);
  // Registers the consumer; the delivery stream.
  Result<std::shared_ptr<DeliveryStream>> startConsuming();
  // Waits for whichever ends the cycle first, with no priority among ready events.
  Error handleConsumeEvents(std::stop_token scope, skelvar::Channel<Error>& close_notices,
                            skelvar::Channel<Error>& loop_report);
  // The delivery loop.
  void consume(std::shared_ptr<DeliveryStream> stream, skelvar::Channel<Error>& loop_report);
  // Closes the broker connection (no error without one).
  Error Close();

  // Asks a started (or starting) cycle to end: see the file comment. Returns at once.
  void RequestStop();
  bool StopRequested() const { return stop_requested_.load(); }

  // Waits for the delivery loop task, if one was started. Called by the cycle runner.
  void JoinLoop();

 private:
  // The loop task's entry: nothing thrown leaves it.
  void runLoop(std::shared_ptr<DeliveryStream> stream, skelvar::Channel<Error>& loop_report);

  std::shared_ptr<Waker> events_ = std::make_shared<Waker>();
  std::atomic<bool> stop_requested_{false};
  std::mutex loop_mu_;
  std::thread loop_;
};

// The queue arguments of the configuration, in their fixed order.
Table queueArgs(ConsumerConfig& config);

Error setupQoS(ConsumerConfig& config, queue::Channel& channel, const log::Entry& log);
Error declareQueue(ConsumerConfig& config, queue::Channel& channel, const log::Entry& log);
Error declareExchange(ConsumerConfig& config, queue::Channel& channel, const log::Entry& log);
Error declareExchangeCore(ConsumerConfig& config, queue::Channel& channel, const log::Entry& log);
Error bindQueuesToExchange(ConsumerConfig& config, queue::Channel& channel,
                           const log::Entry& log);
// Declares the topology on an open channel.
Error Setup(ConsumerConfig& config, queue::Channel& channel, const log::Entry& log);

// Dials `uris` one after the other, starting at `start` and wrapping, until one connects;
// each attempt has the dial settings of `options`, its time limit cut to what is left
// before `deadline`. Logs the address it reached (never the user information) and, at
// warning level, each failure that leaves another URI to try; with all of them failing,
// the last failure is the error.
Result<std::shared_ptr<AmqpConnection>> dialFirstReachable(
    const std::vector<AmqpURI>& uris, size_t start, const DialOptions& options,
    std::optional<std::chrono::steady_clock::time_point> deadline, const log::Entry& log);

// Connects (dialFirstReachable over the URIs of AmqpUrl, starting at a random one, so that
// exporters given the same list spread over its nodes), opens a channel and runs Setup. Whatever was opened is
// closed again when a later step fails. With a `deadline`, the dial, the set-up and the
// later consumer registration each give up when it passes (a time-out error, which the
// step wraps as it wraps any failure); the deadline is dropped once the consumer is
// registered.
Result<std::shared_ptr<Consumer>> NewConsumerFromConfig(
    ConsumerConfig& config, std::shared_ptr<queue::Processor> processor,
    log::Entry log = log::Entry({}),
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The cycle runner: one whole cycle, its mapped end error. Releases the cycle's
// connection and tasks before it returns. `stop` (the service's stop) ends the cycle as
// SIGTERM does.
Error consume(std::shared_ptr<Consumer> consumer, OutputLog output, std::stop_token stop = {});
// Starts Consumer::Consume with the scope in a task that delivers its result.
std::shared_ptr<CycleResult> startConsuming(std::shared_ptr<Consumer> consumer,
                                            std::stop_token scope);
// Stops a cycle after SIGTERM and returns its mapped end error.
Error handleSignalInterrupt(const OutputLog& output, CycleResult& result,
                            const std::function<void()>& cancel);
// Maps a cycle's end error.
Error checkConsumeError(const Error& error);

}  // namespace skelvar::queue
