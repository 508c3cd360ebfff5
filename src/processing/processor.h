// The message processor of one consume cycle: builds the command of each message, runs it,
// counts and times it, and settles the message by exit code.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "common/exporter_counters.h"
#include "common/mutex.h"
#include "processing/acknowledger.h"
#include "processing/builder.h"
#include "processing/launcher.h"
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

class ProcessorImpl final : public queue::Processor {
 public:
  // The metric objects belong to the collector and must outlive the processor.
  ProcessorImpl(std::unique_ptr<Builder> builder, std::unique_ptr<Acknowledger> ack,
                prometheus::Family<prometheus::Counter>& ProcessCounter,
                prometheus::Histogram& ProcessDuration, prometheus::Histogram& MessageDuration);

  // Returns no error, a CreateCommandError, an AcknowledgmentError or an
  // ExecutionAbortedError. Nothing it calls can make it throw: a failure it did not foresee
  // is logged and the message is settled as if its command could not be built.
  Error Process(queue::Delivery& delivery) override EXCLUDES(mu);

  // Executions that run past `timeout` (0 = no limit) are stopped and count as ended by a
  // signal. Once `abort` is requested, the execution in progress is stopped, none starts,
  // and the message goes back to the queue. Call before the cycle starts.
  void SetLimits(std::chrono::nanoseconds timeout, std::stop_token abort) EXCLUDES(mu);
  // Where executions running and aborted are counted. Call before the cycle starts.
  void SetCounters(std::shared_ptr<ExporterCounters> counters) EXCLUDES(mu);

 private:
  Error process(queue::Delivery& delivery, const char*& step) REQUIRES(mu);
  Error returnMessage(queue::Delivery& delivery);
  Result<Command> createCommand(queue::Delivery& delivery, const queue::Properties& properties);
  int executeCommand(std::chrono::nanoseconds& elapsed, bool& aborted) REQUIRES(mu);
  int run(bool& aborted) REQUIRES(mu);
  void recordMetrics(const queue::Properties& properties, int exitCode,
                     std::chrono::nanoseconds elapsed);

  std::unique_ptr<Builder> builder;
  std::unique_ptr<Acknowledger> ack;
  prometheus::Family<prometheus::Counter>& ProcessCounter;
  prometheus::Histogram& ProcessDuration;
  prometheus::Histogram& MessageDuration;
  // One message at a time: the command in hand and the limits it runs under.
  Mutex mu;
  std::optional<Command> cmd GUARDED_BY(mu);
  LaunchControl control_ GUARDED_BY(mu);
  // What every run of the cycle shares instead of opening its own (control_ names them).
  UniqueFd null_input_ GUARDED_BY(mu);
  AbortDescriptor abort_fd_ GUARDED_BY(mu);
  std::shared_ptr<ExporterCounters> counters_ GUARDED_BY(mu) = std::make_shared<ExporterCounters>();
};

}  // namespace skelvar::processing
