#include "logging/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/file_rotator.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace skelvar::log {
namespace {

// A line names its file by the full path, however the build handed the compiler the path
// (ccache's CCACHE_BASEDIR makes it relative).
const std::string kThisFile = SKELVAR_SOURCE_DIR "/tests/logging/logger_test.cpp";

namespace fs = std::filesystem;
using skelvar::testing::ReadFile;

constexpr std::chrono::nanoseconds kNoAge = std::chrono::hours(24 * 365);
// "[LEVEL] TIME  [" with TIME in RFC 3339, fraction without trailing zeros.
const char kTimePattern[] =
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?(Z|[+-]\d{2}:\d{2}))";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Standard output and standard error stand-ins: temp files, read back after the calls.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_path_ = (dir_ / "stdout").string();
    err_path_ = (dir_ / "stderr").string();
    log_path_ = (dir_ / "logs" / "exporter.log").string();
    out_ = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    err_ = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out_, 0);
    ASSERT_GE(err_, 0);
    SetOutputForTesting(nullptr);
    ResetForTesting();
    SetStdDescriptorsForTesting(out_, err_);
  }
  void TearDown() override {
    ResetForTesting();
    ::close(out_);
    ::close(err_);
  }

  std::string Out() const { return ReadFile(out_path_); }
  std::string Err() const { return ReadFile(err_path_); }
  std::string File() const { return ReadFile(log_path_); }

  void InitWithFile(std::string_view level) {
    Init(FileRotator::NewFileRotator(log_path_, 1 << 20, kNoAge), level);
  }

  // The exact line of the line format for a call at `line` of this file; `rest` follows
  // "]: " and so starts with the blank that stands for an empty field list.
  static std::string LinePattern(std::string_view level, int line, std::string_view rest) {
    return "\\[" + std::string(level) + "\\] " + kTimePattern + "  \\[" +
           std::regex_replace(kThisFile, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + ":" +
           std::to_string(line) + "\\]: " + std::string(rest);
  }

  skelvar::testing::TempDir tmp_;
  fs::path dir_{tmp_.path()};
  std::string out_path_, err_path_, log_path_;
  int out_ = -1, err_ = -1;
};

TEST_F(LoggerTest, LineFormatGoesToStdoutAndFileWithSourcePosition) {
  InitWithFile("info");
  // clang-format off
  Infof("Stopping {}", "Server"); const int plain_line = __LINE__;
  WithFields({{"method", "GET"}, {"path", "/healthz"}}).Warnf("Stopping Server"); const int fields_line = __LINE__;
  WithFields({{"n", int64_t{-3}}, {"ok", true}, {"skip", Field::Value{}}}).Errorf("x"); const int kinds_line = __LINE__;
  Infof("ends with a line end\n"); const int newline_line = __LINE__;
  // clang-format on
  std::vector<std::string> lines = Lines(Out());
  ASSERT_EQ(lines.size(), 5u) << Out();
  // No fields: two blanks between "]:" and the message.
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(LinePattern("INFO", plain_line, " Stopping Server"))))
      << lines[0];
  // Fields as name=value and a blank each, in any order, then the blank and the message.
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(LinePattern("WARNING", fields_line,
                                       "(method=GET path=/healthz|path=/healthz method=GET)  "
                                       "Stopping Server"))))
      << lines[1];
  // Integers and booleans are shown; a value of another kind is left out.
  EXPECT_TRUE(
      std::regex_match(lines[2], std::regex(LinePattern("ERROR", kinds_line, "n=-3 ok=true  x"))))
      << lines[2];
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex(LinePattern("INFO", newline_line, " ends with a line end"))))
      << lines[3];
  EXPECT_EQ(lines[4], "");
  // The file gets the very same bytes; nothing goes to standard error.
  EXPECT_EQ(File(), Out());
  EXPECT_EQ(Err(), "");
}

TEST_F(LoggerTest, PlaceholdersInMessagesAndFieldsAreWrittenAsTheyAre) {
  InitWithFile("info");
  WithFields({{"a", "%extends%"}, {"b", "%message%"}}).Infof("%levelname% %time% %extends%");
  std::string line = Out();
  EXPECT_NE(line.find("b=%message%"), std::string::npos) << line;
  EXPECT_NE(line.find("a=%extends%"), std::string::npos) << line;
  EXPECT_NE(line.find("  %levelname% %time% %extends%\n"), std::string::npos) << line;
}

TEST_F(LoggerTest, LevelNamesAndFiltering) {
  struct Case {
    std::string name;
    Level level;
    bool warns;
  };
  const Case cases[] = {
      {"info", Level::kInfo, false},    {"INFO", Level::kInfo, false},
      {"Warn", Level::kWarning, false}, {"debug", Level::kDebug, false},
      {"DeBuG", Level::kDebug, false},  {"warning", Level::kWarning, true},
      {"error", Level::kWarning, true}, {"ERROR", Level::kWarning, true},
      {"", Level::kWarning, true},      {"trace", Level::kWarning, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    ResetForTesting();
    InitDefaultLog();
    SetOutputForTesting([&](std::string_view l) { lines.emplace_back(l); });
    Init(nullptr, c.name);
    EXPECT_EQ(GetLevel(), c.level);
    std::string lower = c.name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (c.warns) {
      ASSERT_EQ(lines.size(), 2u);
      // Without a rotator the plain layout stays.
      EXPECT_EQ(lines[0], "level=warning msg=\"unknown log level: " + lower +
                              ", use default level: warn\"\n");
      EXPECT_EQ(lines[1], "level=warning msg=\"support level is [debug,info,warn]\"\n");
    } else {
      EXPECT_TRUE(lines.empty());
    }
    lines.clear();
    Debugf("d");
    Infof("i");
    Warnf("w");
    Errorf("e");
    std::vector<std::string> want;
    if (c.level >= Level::kDebug) want.push_back("level=debug msg=d\n");
    if (c.level >= Level::kInfo) want.push_back("level=info msg=i\n");
    want.push_back("level=warning msg=w\n");
    want.push_back("level=error msg=e\n");
    EXPECT_EQ(lines, want);
    SetOutputForTesting(nullptr);
  }
}

TEST_F(LoggerTest, UnknownLevelWarningsUseTheLineFormatOnceSetUp) {
  InitWithFile("Verbose");
  std::vector<std::string> lines = Lines(File());
  ASSERT_EQ(lines.size(), 2u) << File();
  EXPECT_TRUE(std::regex_search(
      lines[0],
      std::regex(R"(^\[WARNING\] .*\]:  unknown log level: verbose, use default level: warn$)")))
      << lines[0];
  EXPECT_TRUE(std::regex_search(
      lines[1], std::regex(R"(^\[WARNING\] .*\]:  support level is \[debug,info,warn\]$)")))
      << lines[1];
  EXPECT_EQ(Out(), File());
}

TEST_F(LoggerTest, PlainLayoutBeforeAndAfterInitDefaultLog) {
  // Before InitDefaultLog: the time to the second in front of the level.
  Infof("Loading configuration...");
  InitDefaultLog();
  Infof("Connecting RabbitMQ...");
  Warnf("Connected.");
  WithFields({{"b", "two words"}, {"a", "x"}}).Errorf("a-b.c/d@e^f_g+h");
  Infof("");
  Debugf("not at info level");
  Infof("caf\xc3\xa9 \"q\"\ttab");
  std::vector<std::string> lines = Lines(Err());
  ASSERT_EQ(lines.size(), 6u) << Err();
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          R"re(time="\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})" level=info msg="Loading configuration\.\.\.")re")))
      << lines[0];
  EXPECT_EQ(lines[1], R"(level=info msg="Connecting RabbitMQ...")");
  EXPECT_EQ(lines[2], "level=warning msg=Connected.");
  // Fields sorted by name, quoted by the same rule as the message.
  EXPECT_EQ(lines[3], R"(level=error msg=a-b.c/d@e^f_g+h a=x b="two words")");
  EXPECT_EQ(lines[4], "level=info msg=");
  EXPECT_EQ(lines[5], R"(level=info msg="café \"q\"\ttab")");
  // Nothing reaches standard output before set-up.
  EXPECT_EQ(Out(), "");
}

TEST_F(LoggerTest, SetUpMovesLinesFromStderrToStdoutAndFile) {
  InitDefaultLog();
  Infof("Loading config...");
  InitWithFile("debug");
  Debugf("Rate limit settings");
  EXPECT_EQ(Err(), "level=info msg=\"Loading config...\"\n");
  std::vector<std::string> out = Lines(Out());
  ASSERT_EQ(out.size(), 1u) << Out();
  EXPECT_TRUE(std::regex_search(out[0], std::regex(R"(^\[DEBUG\] .*\]:  Rate limit settings$)")))
      << out[0];
  EXPECT_EQ(File(), Out());
}

TEST_F(LoggerTest, TerminalGetsColouredPaddedLines) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  struct termios raw;
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);

  SetStdDescriptorsForTesting(out_, slave);
  InitDefaultLog();
  Errorf("e");
  Warnf("w");
  Infof("Connecting RabbitMQ...");
  Debugf("hidden");
  SetLevel(Level::kDebug);
  Debugf("d");
  std::string want = "\x1b[31mERRO\x1b[0m " + std::string("e") + std::string(43, ' ') + "\n" +
                     "\x1b[33mWARN\x1b[0m w" + std::string(43, ' ') + "\n" +
                     "\x1b[36mINFO\x1b[0m Connecting RabbitMQ..." + std::string(22, ' ') + "\n" +
                     "\x1b[37mDEBU\x1b[0m d" + std::string(43, ' ') + "\n";
  std::string got(want.size() + 64, '\0');
  size_t have = 0;
  while (have < want.size()) {
    ssize_t n = ::read(master, got.data() + have, got.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  got.resize(have);
  EXPECT_EQ(got, want);
  ::close(slave);
  ::close(master);
}

TEST_F(LoggerTest, LogOutputWritesTheTextThenLogsIt) {
  InitWithFile("info");
  // clang-format off
  LogOutput("Shutting down {}...", "server"); const int line = __LINE__;
  // clang-format on
  std::string out = Out();
  const std::string text = "Shutting down server...";
  ASSERT_EQ(out.rfind(text, 0), 0u) << out;
  EXPECT_TRUE(
      std::regex_match(out.substr(text.size()),
                       std::regex(LinePattern("INFO", line, " Shutting down server\\.\\.\\.\n"))))
      << out;
  // The file gets the log line only.
  EXPECT_EQ(File(), out.substr(text.size()));
}

TEST_F(LoggerTest, FailingFileStillReachesStdoutAndIsReported) {
  // The log directory is a regular file: the rotator cannot open its file.
  std::ofstream(dir_ / "plain") << "x";
  std::string path = (dir_ / "plain" / "exporter.log").string();
  Init(FileRotator::NewFileRotator(path, 1 << 20, kNoAge), "info");
  Infof("first");
  Infof("second");
  std::vector<std::string> out = Lines(Out());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0].find("]:  first"), std::string::npos);
  EXPECT_NE(out[1].find("]:  second"), std::string::npos);
  std::string report = "Failed to write to log, stat " + path + ": not a directory\n";
  EXPECT_EQ(Err(), report + report);
}

TEST_F(LoggerTest, FullFileDeviceIsReportedPerLine) {
  fs::create_directories(fs::path(log_path_).parent_path());
  ASSERT_EQ(::symlink("/dev/full", log_path_.c_str()), 0);
  InitWithFile("info");
  Infof("kept on stdout");
  Infof("and this one");
  EXPECT_NE(Out().find("]:  kept on stdout\n"), std::string::npos);
  EXPECT_NE(Out().find("]:  and this one\n"), std::string::npos);
  std::string report = "Failed to write to log, write " + log_path_ + ": no space left on device\n";
  EXPECT_EQ(Err(), report + report);
}

TEST_F(LoggerTest, FailingStdoutDoesNotCostTheFileItsLines) {
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  SetStdDescriptorsForTesting(full, err_);
  InitWithFile("info");
  Infof("to the file");
  ::close(full);
  EXPECT_NE(File().find("]:  to the file\n"), std::string::npos) << File();
  EXPECT_EQ(Err(), "Failed to write to log, write /dev/stdout: no space left on device\n");
}

// Lines from many threads, with rotations between them, come out whole and complete.
TEST_F(LoggerTest, ConcurrentLinesStayWholeAcrossRotations) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  Init(FileRotator::NewFileRotator(log_path_, 4096, kNoAge), "info");
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kPerThread; ++i) WithFields({{"t", int64_t{t}}}).Infof("line {}", i);
      });
    }
  }
  auto count_lines = [](const std::string& text, size_t* whole) {
    const std::regex pattern(R"(^\[INFO\] .*\]: t=\d+  line \d+$)");
    size_t n = 0;
    for (const std::string& l : Lines(text)) {
      ++n;
      if (std::regex_match(l, pattern)) ++*whole;
    }
    return n;
  };
  size_t whole = 0;
  EXPECT_EQ(count_lines(Out(), &whole), size_t{kThreads * kPerThread});
  EXPECT_EQ(whole, size_t{kThreads * kPerThread});
  // The newest generations hold whole lines only, each file within the limit plus one line.
  size_t file_lines = 0, file_whole = 0;
  for (const std::string& path : {log_path_, log_path_ + ".1", log_path_ + ".2"}) {
    std::string text = ReadFile(path);
    EXPECT_LT(text.size(), 4096u + 200u) << path;
    file_lines += count_lines(text, &file_whole);
  }
  EXPECT_EQ(file_lines, file_whole);
  EXPECT_GT(file_lines, 0u);
  EXPECT_EQ(Err(), "");
}

// A process that ends with _exit while other threads are in the middle of long lines: the
// lines before the last one and the last one are whole in both destinations, and no line
// is cut off by the end of the process. Standard output is a pipe, as under a supervisor:
// a line longer than the pipe holds is written in parts as the reader takes them, and the
// end of the process would cut it between two parts.
TEST_F(LoggerTest, FlushForExitLeavesOnlyWholeLinesBehind) {
  constexpr size_t kPayload = 256 * 1024;
  constexpr int kThreads = 4;
  const std::string last = "Exit exporter server completed";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    SetStdDescriptorsForTesting(out[1], err_);
    Init(FileRotator::NewFileRotator(log_path_, int64_t{1} << 40, kNoAge), "info");
    const std::string payload(kPayload, 'x');
    // Never joined: they are still writing when the process ends.
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t, &payload] {
        for (;;) WithFields({{"t", int64_t{t}}}).Infof("{}", payload);
      });
    }
    // Until the writers are well under way, bounded.
    auto written = [this] {
      std::error_code ec;
      uintmax_t size = fs::file_size(log_path_, ec);
      return ec ? 0 : size;
    };
    for (int i = 0; i < 200 && written() < 8 * kPayload; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Infof("{}", last);
    // The writers go on meanwhile, as threads of the service may between its last line
    // and its exit.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    FlushForExit();
    ::_exit(7);
  }
  ::close(out[1]);
  // A reader slower than the writers: at any moment one of them is inside a line.
  std::string piped;
  char buf[16384];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    piped.append(buf, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);

  const std::pair<std::string, std::string> destinations[] = {{"file", File()}, {"stdout", piped}};
  for (const auto& [name, text] : destinations) {
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.back(), '\n') << name << ": the last line was cut off";
    size_t lines = 0, torn = 0, last_seen = 0;
    for (const std::string& line : Lines(text)) {
      ++lines;
      if (line.ends_with("]:  " + last)) {
        ++last_seen;
        continue;
      }
      size_t fields = line.find("]: t=");
      bool whole = line.starts_with("[INFO] ") && fields != std::string::npos &&
                   line.size() == line.find("  ", fields) + 2 + kPayload &&
                   line.find_first_not_of('x', line.size() - kPayload) == std::string::npos;
      torn += !whole;
    }
    EXPECT_EQ(torn, 0u) << name << ": of " << lines << " lines";
    EXPECT_EQ(last_seen, 1u) << name;
    EXPECT_GT(lines, last_seen) << name << ": the writers wrote nothing before the exit";
  }
  EXPECT_EQ(Err(), "");
}

TEST(SourcePathTest, RelativeNamesAreJoinedToTheTree) {
  const std::string root = SKELVAR_SOURCE_DIR;
  const struct {
    const char* file;
    std::string want;
  } cases[] = {
      {"../src/app/server.cpp", root + "/src/app/server.cpp"},         // Ninja, ccache
      {"../../../src/app/server.cpp", root + "/src/app/server.cpp"},   // Makefiles, ccache
      {"./src/queue/consumer.cpp", root + "/src/queue/consumer.cpp"},  // dpkg's prefix map
      {"src/app/main.cpp", root + "/src/app/main.cpp"},
      {"/elsewhere/src/app/main.cpp", "/elsewhere/src/app/main.cpp"},  // already full
  };
  for (const auto& c : cases) EXPECT_EQ(SourcePath(c.file), c.want) << c.file;
}

}  // namespace
}  // namespace skelvar::log
