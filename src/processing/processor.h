// The message processor of one consume cycle: builds the command of each message, runs it,
// counts and times it, and settles the message by exit code.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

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

class processor final : public queue::Processor {
 public:
  // The metric objects belong to the collector and must outlive the processor.
  processor(std::unique_ptr<Builder> builder, std::unique_ptr<Acknowledger> ack,
            prometheus::Family<prometheus::Counter>& ProcessCounter,
            prometheus::Histogram& ProcessDuration, prometheus::Histogram& MessageDuration);

  // Returns no error, a CreateCommandError or an AcknowledgmentError.
  Error Process(queue::Delivery& delivery) override;

  // Collected output beyond this is cut (see kDefaultOutputLimit).
  void SetOutputLimit(size_t limit) { output_limit_ = limit; }

 private:
  Result<Command> createCommand(queue::Delivery& delivery);
  int executeCommand(std::chrono::nanoseconds& elapsed);
  int run();
  void recordMetrics(queue::Delivery& delivery, int exitCode, std::chrono::nanoseconds elapsed);

  std::unique_ptr<Builder> builder;
  std::unique_ptr<Acknowledger> ack;
  prometheus::Family<prometheus::Counter>& ProcessCounter;
  prometheus::Histogram& ProcessDuration;
  prometheus::Histogram& MessageDuration;
  std::mutex mu;
  std::optional<Command> cmd;
  size_t output_limit_ = kDefaultOutputLimit;
};

}  // namespace skelvar::processing
