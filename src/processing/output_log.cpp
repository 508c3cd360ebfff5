/*
 * Builds the two logs of a consume cycle. NewWriter opens a destination file in append mode and/or
 * adds a standard stream to a DestinationWriter. LineWriter turns each message into one
 * newline-terminated line and writes it under its mutex. NewLogFromConfig creates the error
 * writer, then the info writer, and wires both into a Logger. The same writers are also returned
 * in OutputLogs, so each file stays open until its last holder drops it.
 */
#include "processing/output_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/file_io.h"

namespace skelvar::processing {

DestinationWriter::~DestinationWriter() {
  if (owned_fd_ >= 0) ::close(owned_fd_);
}

Error DestinationWriter::Write(std::string_view data) {
  // Destinations are tried in the order NewWriter pushed them, file before stream, so a failed
  // file write leaves the stream unwritten.
  for (int fd : fds_) {
    if (int err = WriteAll(fd, data).err) return Error::FromErrno(err, "write");
  }
  return Error();
}

Result<std::shared_ptr<DestinationWriter>> NewWriter(const std::string& path, bool verbose,
                                                     int stream) {
  auto writer = std::shared_ptr<DestinationWriter>(new DestinationWriter());
  // With an empty path and verbose on, only the stream is used. With an empty path and verbose
  // off, open("") fails and that error is returned.
  if (!path.empty() || !verbose) {
    // O_APPEND makes each line one atomic append, also when several cycles or both logs
    // share the file.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) return Error::FromErrno(errno, "open " + path);
    writer->owned_fd_ = fd;
    writer->fds_.push_back(fd);
  }
  if (verbose) writer->fds_.push_back(stream);
  return writer;
}

void LineWriter::Print(std::string_view message) {
  std::string line;
  // The 21 extra bytes are the 20-character "YYYY/MM/DD HH:MM:SS " prefix plus the trailing
  // newline.
  line.reserve(message.size() + 21);
  if (with_date_time_) {
    time_t now = ::time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  line += message;
  // A message that already ends in '\n' keeps it, so "done\n" stays one line, and an empty message
  // without a date prefix becomes "\n".
  if (line.empty() || line.back() != '\n') line += '\n';
  // Only the write is locked; formatting happens before taking mu_.
  MutexLock lock(&mu_);
  (void)out_->Write(line);
}

Result<OutputLogs> NewLogFromConfig(const consumer_config::Config& config) {
  bool with_date_time = config.WithDateTime();
  auto errorWriter = NewWriter(config.ErrorLogPath(), config.IsVerbose(), STDERR_FILENO);
  if (!errorWriter.ok()) {
    return Error::Wrap(fmt::format("failed creating {} log: {}", "error", errorWriter.error()),
                       errorWriter.error());
  }
  auto error_line = std::make_shared<LineWriter>(*errorWriter, with_date_time);
  auto info_writer = NewWriter(config.InfoLogPath(), config.IsVerbose(), STDOUT_FILENO);
  if (!info_writer.ok()) {
    // Dropping the error log's writer here closes its file again.
    return Error::Wrap(fmt::format("failed creating {} log: {}", "info", info_writer.error()),
                       info_writer.error());
  }
  auto info_line = std::make_shared<LineWriter>(*info_writer, with_date_time);
  return OutputLogs{std::make_shared<Logger>(error_line, info_line), *info_writer, *errorWriter};
}

}  // namespace skelvar::processing
