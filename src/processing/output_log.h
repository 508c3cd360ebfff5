// Command output logs: per consume cycle, an info log and an error log, each a file and/or a
// standard stream of the service, written one whole line per write.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "consumer_config/config.h"
#include "processing/writer.h"

namespace skelvar::processing {

// Fans each chunk out to its destinations in order (the file, then the standard stream);
// stops at the first that fails. Owns the file it opened and closes it when dropped.
class DestinationWriter final : public Writer {
 public:
  ~DestinationWriter() override;
  Error Write(std::string_view data) override;

 private:
  friend Result<std::shared_ptr<DestinationWriter>> NewWriter(const std::string& path, bool verbose,
                                                              int stream);
  std::vector<int> fds_;
  int owned_fd_ = -1;
};

// `stream` is STDOUT_FILENO or STDERR_FILENO. Fails with the open error when the path is
// empty and verbose is off, or when the file cannot be opened (append, create, 0660).
Result<std::shared_ptr<DestinationWriter>> NewWriter(const std::string& path, bool verbose,
                                                     int stream);

// Turns messages into lines ("2006/01/02 15:04:05 message\n" or the message alone) and
// writes each in one write; write failures are ignored.
class LineWriter {
 public:
  LineWriter(std::shared_ptr<Writer> out, bool with_date_time)
      : out_(std::move(out)), with_date_time_(with_date_time) {}
  void Print(std::string_view message) EXCLUDES(mu_);

 private:
  // One line at a time, so lines from concurrent executions never interleave.
  Mutex mu_;
  std::shared_ptr<Writer> out_ GUARDED_BY(mu_);
  bool with_date_time_;
};

// The leveled logger over the two logs: error output goes to the error log, info output
// to the info log.
class Logger {
 public:
  Logger(std::shared_ptr<LineWriter> error, std::shared_ptr<LineWriter> info)
      : error_(std::move(error)), info_(std::move(info)) {}
  void LogInfo(std::string_view message) { info_->Print(message); }
  void LogError(std::string_view message) { error_->Print(message); }

 private:
  std::shared_ptr<LineWriter> error_;
  std::shared_ptr<LineWriter> info_;
};

// The two logs of a cycle as the builder takes them: plain data.
struct OutputLogs {
  std::shared_ptr<Logger> logger;
  std::shared_ptr<Writer> info;
  std::shared_ptr<Writer> error;
};

// Builds both logs from the `Logs` section; fails with "failed creating error log: ..." or
// "failed creating info log: ..." (the error log's file is closed again in the second case).
Result<OutputLogs> NewLogFromConfig(const consumer_config::Config& config);

}  // namespace skelvar::processing
