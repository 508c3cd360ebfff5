/*
 * Turns one message into a Command for the configured program. NewBuilder runs a builder's
 * setters, and SetCommand splits the command string into the shared cmd_ and args_ through
 * SplitCommand. Each GetCommand then passes the message to BaseCommand, which adds the environment
 * and, when capture is on, the two output sinks. ArgumentBuilder appends the body or a JSON
 * envelope, optionally zlib-compressed and always base64-encoded, as the last argument.
 * PipeBuilder puts the body on standard input and the metadata JSON on an extra pipe.
 */
#include "processing/builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/base64.h"
#include "common/deflate.h"
#include "common/file_io.h"
#include "common/json.h"

namespace skelvar::processing {

Builder::~Builder() = default;

std::unique_ptr<Builder> NewBuilder(std::unique_ptr<Builder> builder, std::string_view command,
                                    bool capture, std::shared_ptr<Logger> logger,
                                    std::shared_ptr<Writer> outputWriter,
                                    std::shared_ptr<Writer> errorWriter) {
  builder->SetCommand(command);
  builder->SetLogger(std::move(logger));
  builder->SetOutputWriter(std::move(outputWriter));
  builder->SetErrorWriter(std::move(errorWriter));
  builder->SetCaptureOutput(capture);
  return builder;
}

// Example: "run a  b" gives cmd "run" and args "a", "", "b". A string with no blank gives the
// whole string as cmd and no args.
void SplitCommand(std::string_view command, std::string& cmd, std::vector<std::string>& args) {
  args.clear();
  size_t blank = command.find(' ');
  cmd = std::string(command.substr(0, blank));
  while (blank != std::string_view::npos) {
    size_t start = blank + 1;
    blank = command.find(' ', start);
    // When no further blank exists, a length of npos takes the rest of the string.
    args.emplace_back(
        command.substr(start, blank == std::string_view::npos ? blank : blank - start));
  }
}

Command BuilderBase::BaseCommand(std::vector<std::string> args) const {
  Command command;
  command.path = cmd_;
  command.args = std::move(args);
  command.env = ExecutableEnvironment();
  // Without capture both sinks stay null, and ChildIo then gives the child /dev/null for that
  // stream.
  if (capture_) {
    command.output = outputWriter_;
    command.error_output = errorWriter_;
  }
  return command;
}

namespace {

// Writes two keys into an object that the caller has already opened and will close.
Error WriteMetadata(JsonWriter& out, const queue::Properties& properties, const queue::Info& info) {
  out.Key("properties");
  if (Error err = queue::WritePropertiesJson(out, properties)) return err;
  out.Key("delivery_info");
  return queue::WriteInfoJson(out, info);
}

}  // namespace

Result<std::string> PayloadEnvelope(const queue::Properties& properties, const queue::Info& info,
                                    std::string_view body) {
  JsonWriter out;
  out.BeginObject();
  if (Error err = WriteMetadata(out, properties, info)) return err;
  out.Key("body");
  out.String(body);
  out.EndObject();
  return out.Finish();
}

Result<std::string> MetadataDocument(const queue::Properties& properties, const queue::Info& info) {
  JsonWriter out;
  out.BeginObject();
  if (Error err = WriteMetadata(out, properties, info)) return err;
  out.EndObject();
  return out.Finish();
}

Result<Command> ArgumentBuilder::GetCommand(const queue::Properties& properties,
                                            const queue::Info& info, std::string_view body) {
  // Declared outside the branch because `payload` may view it until the encoding below has
  // finished.
  std::string envelope;
  std::string_view payload = body;
  if (WithMetadata_) {
    Result<std::string> doc = PayloadEnvelope(properties, info, body);
    if (!doc.ok()) {
      return Error::Wrap("failed to marshall payload: " + doc.error().text(), doc.error());
    }
    envelope = std::move(*doc);
    payload = envelope;
  }

  std::string encoded;
  {
    Base64Encoder encoder(encoded);
    if (Compressed_) {
      // Straight into the base64 text: the compressed form is never held whole.
      Deflater zlib(DeflateFormat::kZlib, kBestCompression,
                    [&encoder](std::string_view piece) { encoder.Write(piece); });
      if (Error err = zlib.Open()) {
        return Error::Wrap("failed to create zlib handler: " + err.text(), err);
      }
      if (log_) log_->LogInfo("Compressed message");
      if (Error err = zlib.Write(payload)) {
        return Error::Wrap("failed to write payload: " + err.text(), err);
      }
      // Flushes the deflater's remaining output into the encoder. Skipping it would leave the zlib
      // stream truncated.
      if (Error err = zlib.Finish()) return err;
    } else {
      encoder.Write(payload);
    }
    encoder.Close();
  }

  // A copy, so that the configured arguments are the same for every message.
  std::vector<std::string> args = args_;
  args.push_back(std::move(encoded));
  return BaseCommand(std::move(args));
}

Result<Command> PipeBuilder::GetCommand(const queue::Properties& properties,
                                        const queue::Info& info, std::string_view body) {
  Result<std::string> doc = MetadataDocument(properties, info);
  if (!doc.ok()) {
    return Error::Wrap("failed to marshall metadata: " + doc.error().text(), doc.error());
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    Error cause = Error::FromErrno(errno, "pipe");
    return Error::Wrap("failed to create pipe: " + cause.text(), cause);
  }
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  // Write what the pipe holds now; a document larger than the pipe is finished by the
  // launcher while the child reads (the child sees one document, then end of file).
  ::fcntl(write_end.get(), F_SETFL, O_NONBLOCK);
  // The write end is non-blocking, so a full pipe stops the write with EAGAIN instead of blocking.
  // `written.written` counts the bytes that went in.
  WriteOutcome written = WriteAll(write_end.get(), *doc);
  if (written.err != 0 && written.err != EAGAIN) {
    Error cause = Error::FromErrno(written.err, "write");
    return Error::Wrap("failed to write metadata: " + cause.text(), cause);
  }
  std::string_view rest = std::string_view(*doc).substr(written.written);

  Command command = BaseCommand(args_);
  command.input = std::string(body);
  // ChildIo registers this read end as the child's descriptor 3.
  command.extra_file = std::move(read_end);
  // When the whole document fit, `write_end` is closed on return, so the child reads end of file
  // right after the document.
  if (!rest.empty()) {
    command.extra_file_pending = std::string(rest);
    command.extra_file_writer = std::move(write_end);
  }
  return command;
}

}  // namespace skelvar::processing
