#include "logging/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "common/ascii.h"
#include "common/file_io.h"
#include "common/mutex.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "logging/file_rotator.h"

namespace skelvar::log {

namespace {

enum class Layout {
  kInitial,  // before InitDefaultLog: time=... level=... msg=...
  kPlain,    // after InitDefaultLog: level=... msg=...
  kLine,     // after Init with a rotator: the fixed line format
};

struct State {
  // Serialises the lines and guards the destinations, so each line arrives whole.
  Mutex mu;
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  Layout layout GUARDED_BY(mu) = Layout::kInitial;
  std::shared_ptr<FileRotator> rotator GUARDED_BY(mu);
  std::function<void(std::string_view)> test_sink GUARDED_BY(mu);
  int out_fd GUARDED_BY(mu) = 1;
  int err_fd GUARDED_BY(mu) = 2;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

State& GlobalState() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

// Writes all of `data` to `fd` in one write call where the kernel allows. `name` is the
// destination as error texts show it.
Error WriteTo(int fd, std::string_view name, std::string_view data) {
  if (int err = skelvar::WriteAll(fd, data).err) {
    return Error::FromErrno(err, fmt::format("write {}", name));
  }
  return Error();
}

Error WriteStdoutFd(const State& s, std::string_view data) REQUIRES(s.mu) {
  return WriteTo(s.out_fd, "/dev/stdout", data);
}

// The report of a failed destination goes to standard error and is best effort: there is
// nowhere left to report its own failure.
void ReportWriteFailure(const State& s, const Error& err) REQUIRES(s.mu) {
  std::string report = fmt::format("Failed to write to log, {}\n", err);
  (void)WriteTo(s.err_fd, "/dev/stderr", report);
}

std::string_view UpperName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "PANIC";
    case Level::kFatal:
      return "FATAL";
    case Level::kError:
      return "ERROR";
    case Level::kWarning:
      return "WARNING";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  return "UNKNOWN";
}

bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return false;
  return !std::all_of(text.begin(), text.end(), [](char c) {
    return ascii::IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' ||
           c == '^' || c == '+';
  });
}

std::string FieldText(const Field::Value& v, bool* shown) {
  *shown = true;
  switch (v.index()) {
    case 1:
      return std::get<1>(v);
    case 2:
      return std::get<2>(v) ? "true" : "false";
    case 3:
      return std::to_string(std::get<3>(v));
    case 4:
      return FormatRFC3339Local(std::get<4>(v), true);
    default:
      *shown = false;
      return {};
  }
}

std::string PlainValue(std::string_view text) {
  return NeedsQuoting(text) ? GoQuote(text) : std::string(text);
}

std::string FormatPlain(const State& s, std::chrono::system_clock::time_point now, Level level,
                        const Fields& fields, std::string_view message) REQUIRES(s.mu) {
  std::string line;
  Fields sorted = fields;
  std::sort(sorted.begin(), sorted.end(),
            [](const Field& a, const Field& b) { return a.name < b.name; });
  if (::isatty(s.err_fd)) {
    // Coloured terminal layout: four letters of the level, then the padded message.
    int colour = 37;
    if (level <= Level::kError)
      colour = 31;
    else if (level == Level::kWarning)
      colour = 33;
    else if (level == Level::kInfo)
      colour = 36;
    std::string name(UpperName(level).substr(0, 4));
    line = fmt::format("\x1b[{}m{}\x1b[0m", colour, name);
    if (s.layout == Layout::kInitial) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::steady_clock::now() - s.start)
                      .count();
      line += fmt::format("[{:04d}]", secs);
    }
    line += fmt::format(" {:<44}", message);
    for (const Field& f : sorted) {
      bool shown;
      std::string v = FieldText(f.value, &shown);
      if (shown) line += fmt::format(" \x1b[{}m{}\x1b[0m={}", colour, f.name, v);
    }
    line += '\n';
    return line;
  }
  if (s.layout == Layout::kInitial) {
    line += "time=" + PlainValue(FormatRFC3339Local(now, false)) + " ";
  }
  line += "level=";
  line += LevelName(level);
  line += " msg=" + PlainValue(message);
  for (const Field& f : sorted) {
    bool shown;
    std::string v = FieldText(f.value, &shown);
    if (shown) line += " " + f.name + "=" + PlainValue(v);
  }
  line += '\n';
  return line;
}

}  // namespace

std::string SourcePath(std::string_view file) {
  if (file.empty() || file.front() == '/') return std::string(file);
  // ccache's CCACHE_BASEDIR (scripts/build.sh) hands the compiler paths relative to the
  // build directory, and dpkg-buildflags' -ffile-prefix-map rewrites the tree to "."; both
  // lead from a directory inside the tree to the file, so what follows the steps up is the
  // file's place in the tree.
  for (;;) {
    if (file.starts_with("./")) {
      file.remove_prefix(2);
    } else if (file.starts_with("../")) {
      file.remove_prefix(3);
    } else {
      break;
    }
  }
#ifdef SKELVAR_SOURCE_ROOT
  return std::string(SKELVAR_SOURCE_ROOT) + "/" + std::string(file);
#else
  return std::string(file);
#endif
}

namespace {

// The fixed line format "[LEVEL] TIME  [FILE:LINE]: FIELDS MESSAGE\n". The parts are put
// together directly rather than by substituting placeholders in a template, so that a
// message or field value that happens to contain a placeholder is written as it is.
std::string FormatLine(std::chrono::system_clock::time_point now, Level level,
                       const std::source_location* loc, const Fields& fields,
                       std::string_view message) {
  std::string line = "[";
  line += UpperName(level);
  line += "] ";
  line += FormatRFC3339Local(now, true);
  line += "  ";
  if (loc != nullptr) line += fmt::format("[{}:{}]", SourcePath(loc->file_name()), loc->line());
  line += ": ";
  for (const Field& f : fields) {
    bool shown;
    std::string v = FieldText(f.value, &shown);
    if (shown) line += f.name + "=" + v + " ";
  }
  line += " ";
  line += message;
  line += '\n';
  return line;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

bool Enabled(Level level) {
  return static_cast<int>(level) <= GlobalState().level.load(std::memory_order_relaxed);
}

void SetLevel(Level level) { GlobalState().level.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(GlobalState().level.load()); }

void Write(Level level, const std::source_location* location, const Fields& fields,
           std::string_view message) {
  // The line carries the time of the call, not the time it got the lock.
  auto now = std::chrono::system_clock::now();
  State& s = GlobalState();
  MutexLock lock(&s.mu);
  std::string line = s.layout == Layout::kLine ? FormatLine(now, level, location, fields, message)
                                               : FormatPlain(s, now, level, fields, message);
  if (s.test_sink) {
    s.test_sink(line);
    return;
  }
  if (s.layout != Layout::kLine) {
    if (Error err = WriteTo(s.err_fd, "/dev/stderr", line)) ReportWriteFailure(s, err);
    return;
  }
  // Each destination gets the line whatever happened to the one before it: a closed
  // standard output must not cost the file its lines, nor the reverse.
  if (Error err = WriteStdoutFd(s, line)) ReportWriteFailure(s, err);
  if (s.rotator) {
    if (Error err = s.rotator->Write(line).second) ReportWriteFailure(s, err);
  }
}

void FlushForExit() NO_THREAD_SAFETY_ANALYSIS {
  // Never released: the lock is the one thing every line passes, and the process is
  // about to end.
  GlobalState().mu.Lock();
}

void InitDefaultLog() {
  State& s = GlobalState();
  {
    MutexLock lock(&s.mu);
    s.layout = Layout::kPlain;
    s.rotator.reset();
  }
  SetLevel(Level::kInfo);
}

void Init(std::shared_ptr<FileRotator> rotator, std::string_view level_name) {
  State& s = GlobalState();
  if (rotator) {
    MutexLock lock(&s.mu);
    s.layout = Layout::kLine;
    s.rotator = std::move(rotator);
  }
  const std::string name = ascii::Lower(level_name);
  if (name == "info") {
    SetLevel(Level::kInfo);
  } else if (name == "warn") {
    SetLevel(Level::kWarning);
  } else if (name == "debug") {
    SetLevel(Level::kDebug);
  } else {
    SetLevel(Level::kWarning);
    Warnf("unknown log level: {}, use default level: warn", name);
    Warnf("support level is [debug,info,warn]");
  }
}

void WriteStdout(std::string_view text) {
  State& s = GlobalState();
  MutexLock lock(&s.mu);
  if (s.test_sink) {
    s.test_sink(text);
    return;
  }
  WriteStdoutFd(s, text);
}

void SetOutputForTesting(std::function<void(std::string_view)> sink) {
  State& s = GlobalState();
  MutexLock lock(&s.mu);
  s.test_sink = std::move(sink);
}

void SetStdDescriptorsForTesting(int out_fd, int err_fd) {
  State& s = GlobalState();
  MutexLock lock(&s.mu);
  s.out_fd = out_fd;
  s.err_fd = err_fd;
}

void ResetForTesting() {
  State& s = GlobalState();
  MutexLock lock(&s.mu);
  s.layout = Layout::kInitial;
  s.rotator.reset();
  s.out_fd = 1;
  s.err_fd = 2;
  s.level.store(static_cast<int>(Level::kInfo));
}

}  // namespace skelvar::log
