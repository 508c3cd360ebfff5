// The message processor of one consume cycle: builds the command of each message, runs it,
// counts and times it, and settles the message by exit code.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "common/exporter_counters.h"
#include "common/mutex.h"
#include "processing/acknowledger.h"
#include "processing/builder.h"
#include "processing/launcher.h"
#include "processing/process_metrics.h"
#include "queue/delivery.h"
#include "queue/processor_iface.h"

namespace skelvar::processing {

// "failed to register a consumer: <err>", kind kCreateCommand, wrapping `err`.
Error CreateCommandError(Error err);
// "failed to aknowledge message: <err>", kind kAcknowledgment, wrapping `err`.
Error AcknowledgmentError(Error err);
// Kind kExecutionAborted: a stop came before or during the message's execution, and the
// message was returned to the queue. `err` is the failure to return it, if any.
Error ExecutionAbortedError(const queue::Info& info, Error err);

// Process may be called from one thread at a time or from several: messages are processed
// one at a time either way.
class ProcessorImpl final : public queue::Processor {
 public:
  // `metrics`: where executions are counted and timed, shared with the collector that
  // reports them. Executions that run past `timeout` (0 = no limit) are stopped and count
  // as ended by a signal. Once `abort` is requested, the execution in progress is stopped,
  // none starts, and the message goes back to the queue. `counters`: where executions
  // running and aborted are counted (not null).
  ProcessorImpl(std::unique_ptr<Builder> builder, std::unique_ptr<Acknowledger> ack,
                std::shared_ptr<ProcessMetrics> metrics, std::chrono::nanoseconds timeout,
                std::stop_token abort, std::shared_ptr<ExporterCounters> counters);

  // Returns no error, a CreateCommandError, an AcknowledgmentError or an
  // ExecutionAbortedError. Nothing it calls can make it throw: a failure it did not foresee
  // is logged and the message is settled as if its command could not be built.
  Error Process(queue::Delivery& delivery) override EXCLUDES(mu);

 private:
  Error process(queue::Delivery& delivery, const char*& step) REQUIRES(mu);
  Error ReturnMessage(queue::Delivery& delivery);
  Result<Command> createCommand(queue::Delivery& delivery, const queue::Properties& properties)
      REQUIRES(mu);
  int executeCommand(std::chrono::nanoseconds& elapsed, bool& aborted) REQUIRES(mu);
  int run(bool& aborted) REQUIRES(mu);
  void recordMetrics(const queue::Properties& properties, int exit_code,
                     std::chrono::nanoseconds elapsed);

  // Constant after construction. The builder and the policy are used under mu only.
  const std::unique_ptr<Builder> builder;
  const std::unique_ptr<Acknowledger> ack;
  const std::shared_ptr<ProcessMetrics> metrics_;
  const std::shared_ptr<ExporterCounters> counters_;
  // What every run of the cycle shares instead of opening its own (control_ names them).
  const UniqueFd null_input_;
  AbortDescriptor abort_fd_;
  LaunchControl control_;

  // One message at a time: the command in hand.
  Mutex mu;
  std::optional<Command> cmd GUARDED_BY(mu);
};

}  // namespace skelvar::processing
