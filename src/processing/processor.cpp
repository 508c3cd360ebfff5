#include "processing/processor.h"

#include <chrono>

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

processor::processor(std::unique_ptr<Builder> builder, std::unique_ptr<Acknowledger> ack,
                     prometheus::Family<prometheus::Counter>& ProcessCounter,
                     prometheus::Histogram& ProcessDuration,
                     prometheus::Histogram& MessageDuration)
    : builder(std::move(builder)),
      ack(std::move(ack)),
      ProcessCounter(ProcessCounter),
      ProcessDuration(ProcessDuration),
      MessageDuration(MessageDuration) {}

namespace {

double Seconds(std::chrono::nanoseconds d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(secs.count()) + static_cast<double>((d - secs).count()) / 1e9;
}

}  // namespace

Error processor::Process(queue::Delivery& delivery) {
  std::lock_guard lock(mu);
  Result<Command> built = createCommand(delivery);
  if (!built.ok()) {
    (void)delivery.Nack(true);
    return CreateCommandError(built.error());
  }
  cmd.emplace(std::move(*built));

  std::chrono::nanoseconds elapsed{};
  int exitCode = executeCommand(elapsed);
  recordMetrics(delivery, exitCode, elapsed);
  Error err = ack->Ack(delivery, exitCode);
  // Dropping the command closes whatever it still holds (the metadata pipe).
  cmd.reset();
  if (err) return AcknowledgmentError(err);
  return Error();
}

Result<Command> processor::createCommand(queue::Delivery& delivery) {
  queue::Properties properties = delivery.Properties();
  queue::Info info = delivery.Info();
  std::string_view body = delivery.Body();
  return builder->GetCommand(properties, info, body);
}

int processor::executeCommand(std::chrono::nanoseconds& elapsed) {
  auto start = std::chrono::steady_clock::now();
  int exitCode = run();
  elapsed = std::chrono::steady_clock::now() - start;
  return exitCode;
}

int processor::run() {
  log::Infof("Processing message...");
  LaunchResult result = Launch(*cmd, output_limit_);
  int exitCode = 0;
  if (result.state != LaunchResult::State::kExited || result.status != 0) {
    log::Infof("Failed. Check error log for details.");
    log::Errorf("Error: {}\n", result.err);
    if (result.collected) log::Errorf("Failed: {}", result.output);
    exitCode = result.ExitCode();
  }
  log::Infof("Processed!");
  return exitCode;
}

void processor::recordMetrics(queue::Delivery& delivery, int exitCode,
                              std::chrono::nanoseconds elapsed) {
  log::Infof("Process message...");
  ProcessCounter.Add({{"exit_code", std::to_string(exitCode)}}).Increment();
  ProcessDuration.Observe(Seconds(elapsed));
  queue::Properties properties = delivery.Properties();
  if (properties.HasTimestamp()) {
    // In whole seconds first: a far-off timestamp would overflow a nanosecond count.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto nowSecs = std::chrono::duration_cast<std::chrono::seconds>(now);
    double secs = static_cast<double>(nowSecs.count()) - static_cast<double>(properties.Timestamp);
    MessageDuration.Observe(secs + static_cast<double>((now - nowSecs).count()) / 1e9);
  }
}

}  // namespace skelvar::processing
