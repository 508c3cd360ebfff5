#include "processing/builder.h"

#include <fcntl.h>
#include <unistd.h>
#define ZLIB_CONST  // next_in points at const bytes: no cast to feed a string_view
#include <zlib.h>

#include <cerrno>

#include "common/base64.h"
#include "common/file_io.h"
#include "common/json.h"

namespace skelvar::processing {

Builder::~Builder() = default;

Result<std::unique_ptr<Builder>> NewBuilder(std::unique_ptr<Builder> builder,
                                            std::string_view command, bool capture,
                                            std::shared_ptr<Logger> logger,
                                            std::shared_ptr<Writer> outputWriter,
                                            std::shared_ptr<Writer> errorWriter) {
  builder->SetCommand(command);
  builder->SetLogger(std::move(logger));
  builder->SetOutputWriter(std::move(outputWriter));
  builder->SetErrorWriter(std::move(errorWriter));
  builder->SetCaptureOutput(capture);
  return builder;
}

void SplitCommand(std::string_view command, std::string& cmd, std::vector<std::string>& args) {
  args.clear();
  size_t blank = command.find(' ');
  cmd = std::string(command.substr(0, blank));
  while (blank != std::string_view::npos) {
    size_t start = blank + 1;
    blank = command.find(' ', start);
    args.emplace_back(command.substr(start, blank == std::string_view::npos ? blank : blank - start));
  }
}

Command BuilderBase::BaseCommand(std::vector<std::string> args) const {
  Command command;
  command.Path = cmd_;
  command.Args = std::move(args);
  command.Env = ExecutableEnvironment();
  if (capture_) {
    command.Stdout = outputWriter_;
    command.Stderr = errorWriter_;
  }
  return command;
}

namespace {

Error WriteMetadata(JsonWriter& out, const queue::Properties& properties,
                    const queue::Info& info) {
  out.Key("properties");
  if (Error err = queue::WritePropertiesJson(out, properties)) return err;
  out.Key("delivery_info");
  return queue::WriteInfoJson(out, info);
}

Error ZlibError(int rc, const z_stream& zs) {
  return Error::New(fmt::format("zlib: {}", zs.msg != nullptr ? zs.msg : zError(rc)));
}

// Deflates (zlib format, level 9) into `encoder` as the data goes, so the compressed form
// is never held whole.
class ZlibWriter {
 public:
  explicit ZlibWriter(Base64Encoder& encoder) : encoder_(encoder) {}
  ~ZlibWriter() {
    if (open_) deflateEnd(&zs_);
  }
  Error Open() {
    int rc = deflateInit(&zs_, Z_BEST_COMPRESSION);
    if (rc != Z_OK) return ZlibError(rc, zs_);
    open_ = true;
    return Error();
  }
  Error Write(std::string_view data) { return Run(data, Z_NO_FLUSH); }
  Error Close() { return Run({}, Z_FINISH); }

 private:
  Error Run(std::string_view data, int flush) {
    zs_.next_in = reinterpret_cast<const Bytef*>(data.data());
    zs_.avail_in = static_cast<uInt>(data.size());
    unsigned char buf[16384];
    for (;;) {
      zs_.next_out = buf;
      zs_.avail_out = sizeof buf;
      int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return ZlibError(rc, zs_);
      encoder_.Write(std::string_view(reinterpret_cast<char*>(buf), sizeof buf - zs_.avail_out));
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) {
        return Error();
      }
      if (rc == Z_BUF_ERROR && zs_.avail_out != 0) return ZlibError(rc, zs_);
    }
  }

  Base64Encoder& encoder_;
  z_stream zs_{};
  bool open_ = false;
};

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

Result<std::string> MetadataDocument(const queue::Properties& properties,
                                     const queue::Info& info) {
  JsonWriter out;
  out.BeginObject();
  if (Error err = WriteMetadata(out, properties, info)) return err;
  out.EndObject();
  return out.Finish();
}

Result<Command> ArgumentBuilder::GetCommand(const queue::Properties& properties,
                                            const queue::Info& info, std::string_view body) {
  std::string envelope;
  std::string_view payload = body;
  if (WithMetadata) {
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
    if (Compressed) {
      ZlibWriter zlib(encoder);
      if (Error err = zlib.Open()) {
        return Error::Wrap("failed to create zlib handler: " + err.text(), err);
      }
      if (log_) log_->LogInfo("Compressed message");
      if (Error err = zlib.Write(payload)) {
        return Error::Wrap("failed to write payload: " + err.text(), err);
      }
      if (Error err = zlib.Close()) return err;
    } else {
      encoder.Write(payload);
    }
    encoder.Close();
  }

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
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  // Write what the pipe holds now; a document larger than the pipe is finished by the
  // launcher while the child reads (the child sees one document, then end of file).
  ::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK);
  WriteOutcome written = WriteAll(writeEnd.get(), *doc);
  if (written.err != 0 && written.err != EAGAIN) {
    Error cause = Error::FromErrno(written.err, "write");
    return Error::Wrap("failed to write metadata: " + cause.text(), cause);
  }
  std::string_view rest = std::string_view(*doc).substr(written.written);

  Command command = BaseCommand(args_);
  command.Stdin = std::string(body);
  command.ExtraFile = std::move(readEnd);
  if (!rest.empty()) {
    command.ExtraFilePending = std::string(rest);
    command.ExtraFileWriter = std::move(writeEnd);
  }
  return command;
}

}  // namespace skelvar::processing
