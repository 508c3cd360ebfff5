#include "processing/processor.h"

#include <chrono>
#include <exception>

#include "common/strings.h"
#include "logging/logger.h"

namespace skelvar::processing {

Error CreateCommandError(Error err) {
  return Error::Wrap("failed to register a consumer: " + err.text(), err,
                     ErrorKind::kCreateCommand);
}

Error AcknowledgmentError(Error err) {
  return Error::Wrap("failed to aknowledge message: " + err.text(), err,
                     ErrorKind::kAcknowledgment);
}

Error ExecutionAbortedError(const queue::Info& info, Error err) {
  if (err) {
    return Error::Wrap(fmt::format("execution aborted: failed to return message (delivery tag {}) "
                                   "to the queue: {}",
                                   info.DeliveryTag, err),
                       err, ErrorKind::kExecutionAborted);
  }
  return Error::New(
      fmt::format("execution aborted: message (delivery tag {}) returned to the queue",
                  info.DeliveryTag),
      ErrorKind::kExecutionAborted);
}

ProcessorImpl::ProcessorImpl(std::unique_ptr<Builder> builder, std::unique_ptr<Acknowledger> ack,
                             std::shared_ptr<ProcessMetrics> metrics,
                             std::chrono::nanoseconds timeout, std::stop_token abort,
                             std::shared_ptr<ExporterCounters> counters)
    : builder(std::move(builder)),
      ack(std::move(ack)),
      metrics_(std::move(metrics)),
      counters_(std::move(counters)),
      null_input_(OpenNullInput()) {
  control_.timeout = timeout;
  control_.abort = std::move(abort);
  // Should it fail, each run tries again and reports why it cannot.
  (void)abort_fd_.Open(control_.abort);
  control_.abort_fd = abort_fd_.fd();
  control_.null_fd = null_input_.get();
}

namespace {

double Seconds(std::chrono::nanoseconds d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(secs.count()) + static_cast<double>((d - secs).count()) / 1e9;
}

}  // namespace

Error ProcessorImpl::Process(queue::Delivery& delivery) {
  MutexLock lock(&mu);
  // An exception here would end the thread and so the service, and the message, never
  // settled, would be delivered again to the next start: a poison message. Whatever fails
  // is logged with the step and the message, and the message is settled as one whose
  // command could not be built.
  const char* step = "building the command";
  std::string what;
  try {
    return process(delivery, step);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  cmd.reset();
  try {
    queue::Info info = delivery.Info();
    queue::Properties properties = delivery.Properties();
    log::Errorf("Unexpected failure while {} for message (delivery tag {}, message id {}): {}",
                step, info.DeliveryTag, GoQuote(properties.MessageID), what);
  } catch (...) {
    log::Errorf("Unexpected failure while {} for a message: {}", step, what);
  }
  try {
    (void)delivery.Nack(true);
  } catch (...) {
    log::Errorf("Unexpected failure while returning a message to the queue");
  }
  return CreateCommandError(Error::New(fmt::format("unexpected failure while {}: {}", step, what)));
}

Error ProcessorImpl::process(queue::Delivery& delivery, const char*& step) {
  if (control_.abort.stop_requested()) {
    step = "returning the message to the queue";
    return ReturnMessage(delivery);
  }
  // Taken once: a delivery builds them anew at each call.
  const queue::Properties properties = delivery.Properties();
  Result<Command> built = createCommand(delivery, properties);
  if (!built.ok()) {
    (void)delivery.Nack(true);
    return CreateCommandError(built.error());
  }
  cmd.emplace(std::move(*built));

  step = "running the command";
  std::chrono::nanoseconds elapsed{};
  bool aborted = false;
  int exit_code = executeCommand(elapsed, aborted);
  step = "recording the metrics";
  recordMetrics(properties, exit_code, elapsed);
  Error err;
  if (aborted) {
    // The execution did not finish, so its exit code says nothing about the message: it
    // goes back to the queue for the next consumer, as unstarted deliveries do.
    step = "returning the message to the queue";
    err = ReturnMessage(delivery);
  } else {
    step = "settling the message";
    if (Error ack_err = ack->Ack(delivery, exit_code)) err = AcknowledgmentError(ack_err);
  }
  // Dropping the command closes whatever it still holds (the metadata pipe).
  cmd.reset();
  return err;
}

Error ProcessorImpl::ReturnMessage(queue::Delivery& delivery) {
  Error err = delivery.Nack(true);
  return ExecutionAbortedError(delivery.Info(), err);
}

Result<Command> ProcessorImpl::createCommand(queue::Delivery& delivery,
                                             const queue::Properties& properties) {
  queue::Info info = delivery.Info();
  std::string_view body = delivery.Body();
  return builder->GetCommand(properties, info, body);
}

int ProcessorImpl::executeCommand(std::chrono::nanoseconds& elapsed, bool& aborted) {
  auto start = std::chrono::steady_clock::now();
  int exit_code = run(aborted);
  elapsed = std::chrono::steady_clock::now() - start;
  return exit_code;
}

int ProcessorImpl::run(bool& aborted) {
  log::Infof("Processing message...");
  counters_->ExecutionStarted();
  LaunchResult result = Launch(*cmd, kDefaultOutputLimit, control_);
  counters_->ExecutionEnded();
  if (result.timed_out) counters_->Aborted(ExporterCounters::Abort::kTimeout);
  // An abort seen before the start ended no execution.
  if (result.aborted && result.state != LaunchResult::State::kStartFailed) {
    counters_->Aborted(ExporterCounters::Abort::kStop);
  }
  aborted = result.aborted;
  int exit_code = 0;
  // Only a clean exit with status 0 in time leaves no error.
  if (result.err) {
    log::Infof("Failed. Check error log for details.");
    log::Errorf("Error: {}\n", result.err);
    if (result.collected) log::Errorf("Failed: {}", result.output);
    exit_code = result.ExitCode();
  }
  log::Infof("Processed!");
  return exit_code;
}

void ProcessorImpl::recordMetrics(const queue::Properties& properties, int exit_code,
                                  std::chrono::nanoseconds elapsed) {
  log::Infof("Process message...");
  metrics_->ProcessCounter().Add({{"exit_code", std::to_string(exit_code)}}).Increment();
  metrics_->ProcessDuration().Observe(Seconds(elapsed));
  if (properties.HasTimestamp()) {
    // In whole seconds first: a far-off timestamp would overflow a nanosecond count.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(now);
    double secs = static_cast<double>(now_secs.count()) - static_cast<double>(properties.Timestamp);
    metrics_->MessageDuration().Observe(secs + static_cast<double>((now - now_secs).count()) / 1e9);
  }
}

}  // namespace skelvar::processing
