#include "queue/cycle_runner.h"

#include <fmt/format.h>

#include <csignal>
#include <optional>
#include <thread>

#include "common/handoff.h"
#include "common/mutex.h"
#include "common/signal_hub.h"
#include "logging/logger.h"
#include "queue/amqp/errors.h"
#include "queue/amqp/reply_codes.h"
#include "queue/amqp/waker.h"

namespace skelvar::queue {

namespace {

constexpr const char* kCancelMessage = "Cancel consumption of messages.";

// The result of Consumer::Consume, handed from the task that runs it to the runner. The
// task waits until the runner has taken it. TryTake and Take may be called from any
// thread; the task is joined by whoever owns the object.
class CycleResult {
 public:
  // Starts the task: Consume with `scope`; what it throws is logged and is the result.
  CycleResult(std::shared_ptr<Consumer> consumer, std::stop_token scope)
      : task_([this, consumer = std::move(consumer), scope] { Run(*consumer, scope); }) {}
  ~CycleResult() { Join(); }
  CycleResult(const CycleResult&) = delete;
  CycleResult& operator=(const CycleResult&) = delete;

  std::optional<Error> TryTake() EXCLUDES(mu_);
  // Waits for the result.
  Error Take() EXCLUDES(mu_);
  // Waits for the task; returns at once once it has been joined.
  void Join() {
    if (task_.joinable()) task_.join();
  }
  // Notified when the result is there.
  const std::shared_ptr<amqp::Waker>& waker() const { return waker_; }

 private:
  void Run(Consumer& consumer, std::stop_token scope);
  // Task side: blocks until taken.
  void Deliver(Error result) EXCLUDES(mu_);

  // Constant after construction.
  const std::shared_ptr<amqp::Waker> waker_ = std::make_shared<amqp::Waker>();

  Handoff<Error> slot_{1};

  // State below is protected by mu_.
  Mutex mu_;
  CondVar cv_{&mu_};
  bool taken_ GUARDED_BY(mu_) = false;

  // Last, so that it starts once everything it uses is in place. Joined by the owner.
  std::thread task_;
};

void CycleResult::Run(Consumer& consumer, std::stop_token scope) {
  Error outcome;
  try {
    outcome = consumer.Consume(scope);
  } catch (const std::exception& e) {
    outcome = Error::New(fmt::format("consume cycle: unexpected exception: {}", e.what()));
    consumer.Log().Errorf("{}", outcome);
  }
  Deliver(std::move(outcome));
}

void CycleResult::Deliver(Error result) {
  slot_.TrySend(std::move(result));
  waker_->Notify();
  MutexLock lock(&mu_);
  while (!taken_) cv_.Wait();
}

std::optional<Error> CycleResult::TryTake() {
  std::optional<Error> v = slot_.TryReceive();
  if (v) {
    {
      MutexLock lock(&mu_);
      taken_ = true;
    }
    cv_.SignalAll();
  }
  return v;
}

Error CycleResult::Take() {
  for (;;) {
    uint64_t gen = waker_->Generation();
    if (std::optional<Error> v = TryTake()) return *v;
    waker_->WaitAfter(gen);
  }
}

// Stops a cycle after SIGTERM and returns its mapped end error.
Error handleSignalInterrupt(const OutputLog& output, CycleResult& result,
                            const std::function<void()>& cancel) {
  log::Infof("{}", kCancelMessage);
  if (output) output(kCancelMessage);
  cancel();
  return checkConsumeError(result.Take());
}

// The AMQP reply codes that close a channel only (soft errors); every other close, and a
// failure of the socket, ends the connection.
bool ClosesChannelOnly(const Error& error, const Consumer& consumer) {
  if (error.kind() == ErrorKind::kAmqpClosed) return amqp::ClosesChannelOnly(error.code());
  return error.kind() == ErrorKind::kChannelClosed && consumer.Connection() &&
         !consumer.Connection()->IsClosed();
}

// A registered cycle that the broker or the network ended, not a stop: either its end
// error, or a close that came while it was draining after its cancel.
void CountLoss(const Consumer& consumer, const Error& end) {
  if (!consumer.Registered() || consumer.canceled()) return;
  Error cause = end ? end : consumer.DrainLoss();
  if (!cause || cause.kind() == ErrorKind::kExecutionAborted ||
      cause.kind() == ErrorKind::kCreateCommand) {
    return;
  }
  consumer.counters()->Failed(ClosesChannelOnly(cause, consumer)
                                  ? ExporterCounters::Step::kChannelLost
                                  : ExporterCounters::Step::kConnectionLost);
}

}  // namespace

Error checkConsumeError(const Error& error) {
  if (!error) return Error();
  if (error.kind() == ErrorKind::kAmqpClosed && error.code() == amqp::kConnectionForced) {
    return Error::New("connection closed: " + amqp::ExceptionReason(error));
  }
  if (error.kind() == ErrorKind::kAcknowledgment) {
    return Error::Wrap("connection closed: " + error.text(), error);
  }
  return error;
}

Error RunConsumeCycle(std::shared_ptr<Consumer> consumer, OutputLog output, std::stop_token stop) {
  std::stop_source scope;
  CycleResult result(consumer, scope.get_token());

  // One pending SIGTERM; the hub thread never waits on us. The signal wakes the same
  // waker as the cycle result, so one wait covers both. The service's stop counts as one.
  auto signals = std::make_shared<Handoff<int>>(1);
  std::shared_ptr<amqp::Waker> waker = result.waker();
  auto on_signal = [signals, waker](int signal) {
    signals->TrySend(signal);
    waker->Notify();
  };
  auto watch = SignalHub::Instance().Subscribe({SIGTERM}, on_signal);
  std::stop_callback on_stop(stop, [on_signal] { on_signal(SIGTERM); });

  Error outcome;
  for (;;) {
    uint64_t gen = waker->Generation();
    if (std::optional<Error> r = result.TryTake()) {
      CountLoss(*consumer, *r);
      outcome = checkConsumeError(*r);
      break;
    }
    if (signals->TryReceive()) {
      outcome = handleSignalInterrupt(output, result, [&] { scope.request_stop(); });
      break;
    }
    waker->WaitAfter(gen);
  }
  scope.request_stop();
  watch.reset();

  // Release everything the cycle owns: the connection (which ends the stream, so the loop
  // finishes the message it is in and stops), then the tasks.
  const std::shared_ptr<amqp::Connection>& connection = consumer->Connection();
  if (connection && !connection->IsClosed()) connection->Close();
  result.Join();
  consumer->JoinLoop();
  return outcome;
}

}  // namespace skelvar::queue
