// The cycle runner: one whole consume cycle of a Consumer (consumer.h). It runs
// Consumer::Consume in a task of its own, watches SIGTERM (through the signal hub) and
// the service's stop, maps how the cycle ended (checkConsumeError) and counts a cycle
// that the broker or the network ended. Safe to call from any thread, once per consumer.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "queue/consumer.h"

namespace skelvar::queue {

// Writes one info line to the cycle's command output log (see processing/output_log.h);
// empty when the cycle has none.
using OutputLog = std::function<void(const std::string& line)>;

// One whole cycle, its mapped end error. Releases the cycle's connection and tasks before
// it returns. `stop` (the service's stop) ends the cycle as SIGTERM does.
Error RunConsumeCycle(std::shared_ptr<Consumer> consumer, OutputLog output,
                      std::stop_token stop = {});
// Maps a cycle's end error.
Error checkConsumeError(const Error& error);

}  // namespace skelvar::queue
