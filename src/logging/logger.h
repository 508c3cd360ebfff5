// The process-wide service log: leveled, one line per call, each line carrying the source
// position of the statement that logged it. Before set-up it writes a plain key=value
// layout to standard error; after Init with a FileRotator it writes the fixed line format
// to standard output and the rotating file.
//
// A destination that fails never fails the call: each line is still offered to the other
// destination, and "Failed to write to log, <error>" goes to standard error. Writing to a
// closed pipe raises SIGPIPE, so the process must ignore that signal for this to hold.
//
//   log::Infof("Connecting RabbitMQ...");
//   log::Errorf("failed to set QoS: {}", err);
//   log::WithFields({{"method", "GET"}, {"path", "/healthz"}}).Errorf("Failed to ...");
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/error.h"

namespace skelvar::log {

class FileRotator;

// Most severe first. A line is written when its level <= the configured level.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// Lower-case name as the plain layout shows it ("warning" for kWarning).
std::string_view LevelName(Level level);

// A named value attached to a line. Only text, bool, integers and times are shown;
// std::monostate stands for any other kind of value, which is left out of the line.
struct Field {
  using Value = std::variant<std::monostate, std::string, bool, int64_t,
                             std::chrono::system_clock::time_point>;
  std::string name;
  Value value;
};
using Fields = std::vector<Field>;

// A format string that remembers where it was written.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& s,  // NOLINT(google-explicit-constructor)
                     std::source_location loc = std::source_location::current())
      : format(s), location(loc) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

// The full path of the source file that `file` (a source position's file name) names:
// relative names, as builds that map or shorten paths give them, are taken as relative to
// the source tree this logger was built from.
std::string SourcePath(std::string_view file);

// Low level entry: format is already applied. `location` may be null (position unknown).
void Write(Level level, const std::source_location* location, const Fields& fields,
           std::string_view message);
bool Enabled(Level level);

// Set-up, in the order the service runs it.
void InitDefaultLog();
// With a rotator: source positions, the fixed line format, standard output plus the file.
// Without: layout and output stay. Then the level is taken from `level_name`.
void Init(std::shared_ptr<FileRotator> rotator, std::string_view level_name);
void SetLevel(Level level);
Level GetLevel();

// Before the process ends with _exit while other threads may still log (threads blocked
// in a system call that a normal exit would have to join): returns once the line being
// written, if any, is whole at every destination, and holds every later line back for
// good, so that none is cut off halfway. Lines are written with write(2) as they are
// logged, to standard output and to the rotating file alike, so nothing else is left in the
// process to flush: what a write handed the kernel reaches the file whether the process
// ends by exit or by _exit.
void FlushForExit();

// Tests: capture every formatted line instead of writing to the real destinations.
// Pass nullptr to restore. The layout is not changed.
void SetOutputForTesting(std::function<void(std::string_view line)> sink);
// Tests: the descriptors that stand for standard output and standard error (1 and 2),
// to see what reaches each destination, or to make one fail.
void SetStdDescriptorsForTesting(int out_fd, int err_fd);
// Tests: put the logger back into its state before InitDefaultLog (descriptors included;
// a capture sink stays).
void ResetForTesting();

// Formats `text`, writes it to standard output as it is, then logs it at info level.
template <typename... Args>
void LogOutput(FormatAt<std::type_identity_t<Args>...> f, Args&&... args);

class Entry {
 public:
  explicit Entry(Fields fields) : fields_(std::move(fields)) {}
  template <typename... Args>
  void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Log(Level::kError, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Log(Level::kWarning, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Log(Level::kInfo, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Log(Level::kDebug, f, std::forward<Args>(args)...);
  }

 private:
  template <typename... Args>
  void Log(Level level, const FormatAt<std::type_identity_t<Args>...>& f, Args&&... args) const {
    if (!Enabled(level)) return;
    Write(level, &f.location, fields_, fmt::format(f.format, std::forward<Args>(args)...));
  }
  Fields fields_;
};

inline Entry WithFields(Fields fields) { return Entry(std::move(fields)); }

template <typename... Args>
void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(Level::kError))
    Write(Level::kError, &f.location, {}, fmt::format(f.format, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(Level::kWarning))
    Write(Level::kWarning, &f.location, {}, fmt::format(f.format, std::forward<Args>(args)...));
}
template <typename... Args>
void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(Level::kInfo))
    Write(Level::kInfo, &f.location, {}, fmt::format(f.format, std::forward<Args>(args)...));
}
template <typename... Args>
void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(Level::kDebug))
    Write(Level::kDebug, &f.location, {}, fmt::format(f.format, std::forward<Args>(args)...));
}

void WriteStdout(std::string_view text);

template <typename... Args>
void LogOutput(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  std::string text = fmt::format(f.format, std::forward<Args>(args)...);
  WriteStdout(text);
  if (Enabled(Level::kInfo)) Write(Level::kInfo, &f.location, {}, text);
}

}  // namespace skelvar::log
