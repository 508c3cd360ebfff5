// Command builders turn one message into a Command for the configured executable.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "processing/command.h"
#include "processing/output_log.h"
#include "processing/writer.h"
#include "queue/delivery.h"

namespace skelvar::processing {

class Builder {
 public:
  virtual ~Builder();
  virtual Result<Command> GetCommand(const queue::Properties& properties, const queue::Info& info,
                                     std::string_view body) = 0;
  virtual void SetCaptureOutput(bool capture) = 0;
  virtual void SetCommand(std::string_view command) = 0;
  virtual void SetErrorWriter(std::shared_ptr<Writer> writer) = 0;
  virtual void SetLogger(std::shared_ptr<Logger> logger) = 0;
  virtual void SetOutputWriter(std::shared_ptr<Writer> writer) = 0;
};

// Configures `builder` (command, logger, output writer, error writer, capture, in this
// order) and hands it back. `logger` and the writers may be null (the command output logs
// could not be set up).
std::unique_ptr<Builder> NewBuilder(std::unique_ptr<Builder> builder, std::string_view command,
                                    bool capture, std::shared_ptr<Logger> logger,
                                    std::shared_ptr<Writer> outputWriter,
                                    std::shared_ptr<Writer> errorWriter);

// Splits a command string at every single blank: the first piece is the program, the
// others (empty ones included) its arguments.
void SplitCommand(std::string_view command, std::string& cmd, std::vector<std::string>& args);

// What both builders share: the setters and the fields they fill.
class BuilderBase : public Builder {
 public:
  void SetCaptureOutput(bool capture) override { capture_ = capture; }
  void SetCommand(std::string_view command) override { SplitCommand(command, cmd_, args_); }
  void SetErrorWriter(std::shared_ptr<Writer> writer) override { errorWriter_ = std::move(writer); }
  void SetLogger(std::shared_ptr<Logger> logger) override { log_ = std::move(logger); }
  void SetOutputWriter(std::shared_ptr<Writer> writer) override {
    outputWriter_ = std::move(writer);
  }

  const std::string& cmd() const { return cmd_; }
  const std::vector<std::string>& args() const { return args_; }

 protected:
  // A command for cmd_ with `args`, the current environment and, when capture is on, the
  // two sinks.
  Command BaseCommand(std::vector<std::string> args) const;

  std::shared_ptr<Logger> log_;
  std::shared_ptr<Writer> outputWriter_;
  std::shared_ptr<Writer> errorWriter_;
  std::string cmd_;
  std::vector<std::string> args_;
  bool capture_ = false;
};

// Hands the message over as the last argument: base64 of the body or of the JSON envelope
// ("properties", "delivery_info", "body"), zlib-compressed first when asked.
class ArgumentBuilder final : public BuilderBase {
 public:
  // `Compressed`: zlib before base64; `WithMetadata`: the envelope instead of the body.
  explicit ArgumentBuilder(bool Compressed = false, bool WithMetadata = false)
      : Compressed_(Compressed), WithMetadata_(WithMetadata) {}

  bool Compressed() const { return Compressed_; }
  bool WithMetadata() const { return WithMetadata_; }

  Result<Command> GetCommand(const queue::Properties& properties, const queue::Info& info,
                             std::string_view body) override;

 private:
  // Constant after construction.
  const bool Compressed_;
  const bool WithMetadata_;
};

// Hands the body over on standard input and the metadata document ("properties",
// "delivery_info") on descriptor 3.
class PipeBuilder final : public BuilderBase {
 public:
  Result<Command> GetCommand(const queue::Properties& properties, const queue::Info& info,
                             std::string_view body) override;
};

// The payload envelope as compact JSON.
Result<std::string> PayloadEnvelope(const queue::Properties& properties, const queue::Info& info,
                                    std::string_view body);
// The metadata document of pipe mode as compact JSON.
Result<std::string> MetadataDocument(const queue::Properties& properties, const queue::Info& info);

}  // namespace skelvar::processing
