/*
 * Tests the writers behind the service's output logs. NewWriter picks its destinations from a path
 * and a verbose flag: a file, a stream, or both. LineWriter adds an optional date prefix and ends
 * each message with a line feed. NewLogFromConfig builds the info and error loggers from the
 * "logs.*" keys. StreamPipe stands in for a standard stream so the tests can read what was sent to
 * it, and DatedLine checks the date prefix without knowing the clock.
 */
#include "processing/output_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "consumer_config/test_config_builder.h"
#include "test_support.h"

namespace skelvar::processing {
namespace {

using skelvar::testing::FileExists;
using skelvar::testing::OpenFds;
using skelvar::testing::ReadFile;
using skelvar::testing::TempDir;

// True when `line` is "YYYY/MM/DD hh:mm:ss " followed by `rest`.
bool DatedLine(const std::string& line, const std::string& rest) {
  // Each 'd' must be a digit and every other character must match exactly, so "12:3x" fails at the
  // 'x'.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  // The length is checked first, so the loop never indexes past `line` and `rest` must fill
  // exactly what follows the prefix.
  if (line.size() != shape.size() + rest.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return line.compare(shape.size(), std::string::npos, rest) == 0;
}

// A pipe standing in for a standard stream of the service.
class StreamPipe {
 public:
  StreamPipe() {
    int fds[2];
    // With O_NONBLOCK, Drain ends on an empty pipe instead of blocking. O_CLOEXEC keeps any child
    // the code under test starts from inheriting either end.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~StreamPipe() {
    ::close(read_);
    ::close(write_);
  }
  // Only the write end is handed out; it is the descriptor the code under test writes to.
  int fd() const { return write_; }
  std::string Drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

TEST(NewWriterTest, DestinationsByPathAndVerbose) {
  TempDir dir;
  struct Case {
    bool with_path;
    bool verbose;
    bool to_file;
    bool to_stream;
  };
  const Case cases[] = {
      {false, true, false, true},
      {true, false, true, false},
      {true, true, true, true},
  };
  // `n` only advances for cases with a path, so the files are named log0 and log1.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    std::string path = c.with_path ? dir / ("log" + std::to_string(n++)) : "";
    StreamPipe stream;
    auto w = NewWriter(path, c.verbose, stream.fd());
    ASSERT_TRUE(w.ok()) << w.error().text();
    // Write returns an Error that tests false on success.
    ASSERT_FALSE((*w)->Write("chunk\n"));
    if (c.with_path) {
      EXPECT_EQ(ReadFile(path), c.to_file ? "chunk\n" : "");
    }
    EXPECT_EQ(stream.Drain(), c.to_stream ? "chunk\n" : "");
  }
  // With neither a path nor verbose there is no destination, and the open of the empty path fails
  // with the text shown.
  auto none = NewWriter("", false, STDOUT_FILENO);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "open : no such file or directory");
}

TEST(NewWriterTest, FileIsAppendedWithMode0660BeforeTheMask) {
  TempDir dir;
  std::string path = dir / "out.log";
  {
    std::ofstream(path) << "kept\n";
    ::chmod(path.c_str(), 0600);
  }
  // A umask of 0 shows the requested mode bits unmasked. The old mask is restored before any
  // assertion, so an early return cannot leave it at 0.
  mode_t old = ::umask(0);
  std::string fresh = dir / "fresh.log";
  auto created = NewWriter(fresh, false, STDOUT_FILENO);
  ::umask(old);
  ASSERT_TRUE(created.ok());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // The file already holds "kept\n", so the new text must be appended rather than replace it.
  auto w = NewWriter(path, false, STDOUT_FILENO);
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Write("added\n"));
  EXPECT_EQ(ReadFile(path), "kept\nadded\n");
}

TEST(NewWriterTest, AFailingDestinationStopsTheChunk) {
  StreamPipe stream;
  // /dev/full opens fine, but every write to it fails. Verbose adds the pipe as a second
  // destination.
  auto w = NewWriter("/dev/full", true, stream.fd());
  ASSERT_TRUE(w.ok()) << w.error().text();
  Error err = (*w)->Write("lost\n");
  EXPECT_TRUE(err);
  EXPECT_EQ(stream.Drain(), "") << "the stream comes after the failed file";
  // The line writer does not pass the failure on.
  LineWriter line(*w, false);
  line.Print("also lost");
}

TEST(LineWriterTest, FormatWithAndWithoutDateTime) {
  TempDir dir;
  auto w = NewWriter(dir / "l", false, STDOUT_FILENO);
  ASSERT_TRUE(w.ok());
  LineWriter dated(*w, true);
  LineWriter bare(*w, false);
  // Only the first output carries a date, so the file holds a single dated prefix. The bare writer
  // adds a line feed unless the message already ends in one, and an empty message becomes a lone
  // line feed.
  dated.Print("Compressed message");
  bare.Print("Compressed message");
  bare.Print("ends in a line feed\n");
  bare.Print("");
  std::string text = ReadFile(dir / "l");
  EXPECT_TRUE(DatedLine(text, "Compressed message\nCompressed message\nends in a line feed\n\n"))
      << text;
}

TEST(NewLogFromConfigTest, BothFilesInfoLinesGoToTheInfoFile) {
  // The same config is built with and without the date prefix.
  for (bool no_date_time : {false, true}) {
    TempDir dir;
    auto config = consumer_config::TestConfigBuilder()
                      .Set("logs.error", dir / "error.log")
                      .Set("logs.info", dir / "info.log")
                      .Set("logs.nodatetime", no_date_time ? "true" : "false")
                      .Build();
    ASSERT_TRUE(config.ok()) << config.error().text();
    auto logs = NewLogFromConfig(**config);
    ASSERT_TRUE(logs.ok()) << logs.error().text();
    EXPECT_TRUE(FileExists(dir / "error.log"));
    EXPECT_TRUE(FileExists(dir / "info.log"));
    logs->logger->LogInfo("Compressed message");
    std::string info = ReadFile(dir / "info.log");
    if (no_date_time) {
      EXPECT_EQ(info, "Compressed message\n");
    } else {
      EXPECT_TRUE(DatedLine(info, "Compressed message\n")) << info;
    }
    // An info line never reaches the error log.
    EXPECT_EQ(ReadFile(dir / "error.log"), "");
    // The writers handed to the builder are the raw destinations: no line format.
    ASSERT_FALSE(logs->info->Write("raw output"));
    ASSERT_FALSE(logs->error->Write("raw error"));
    EXPECT_EQ(ReadFile(dir / "error.log"), "raw error");
  }
}

TEST(NewLogFromConfigTest, SameFileForBothLogs) {
  TempDir dir;
  auto config = consumer_config::TestConfigBuilder()
                    .Set("logs.error", dir / "both.log")
                    .Set("logs.info", dir / "both.log")
                    .Set("logs.nodatetime", "true")
                    .Build();
  ASSERT_TRUE(config.ok()) << config.error().text();
  auto logs = NewLogFromConfig(**config);
  ASSERT_TRUE(logs.ok());
  logs->logger->LogInfo("info line");
  logs->logger->LogError("error line");
  logs->logger->LogInfo("info again");
  // With one file for both logs, the lines keep the order of the calls.
  EXPECT_EQ(ReadFile(dir / "both.log"), "info line\nerror line\ninfo again\n");
}

TEST(NewLogFromConfigTest, FailuresAndTheFilesTheyLeave) {
  TempDir dir;
  // This snapshot of open descriptors is compared after each failure and after a success is
  // dropped.
  const auto before = OpenFds();
  {
    // No error log set.
    auto config = consumer_config::TestConfigBuilder().Set("logs.info", dir / "never.log").Build();
    ASSERT_TRUE(config.ok()) << config.error().text();
    auto logs = NewLogFromConfig(**config);
    ASSERT_FALSE(logs.ok());
    // The error log is opened first. With its path unset, the open of "" fails and the info path
    // is never tried.
    EXPECT_EQ(logs.error().text(), "failed creating error log: open : no such file or directory");
    EXPECT_FALSE(FileExists(dir / "never.log")) << "the info log is not attempted";
  }
  {
    auto config = consumer_config::TestConfigBuilder().Set("logs.error", dir / "error.log").Build();
    ASSERT_TRUE(config.ok()) << config.error().text();
    auto logs = NewLogFromConfig(**config);
    ASSERT_FALSE(logs.ok());
    EXPECT_EQ(logs.error().text(), "failed creating info log: open : no such file or directory");
    // The error log's file was created before the info log failed and stays on disk.
    EXPECT_TRUE(FileExists(dir / "error.log"));
  }
  {
    auto config = consumer_config::TestConfigBuilder()
                      .Set("logs.error", dir / "missing/dir/error.log")
                      .Build();
    ASSERT_TRUE(config.ok()) << config.error().text();
    auto logs = NewLogFromConfig(**config);
    ASSERT_FALSE(logs.ok());
    EXPECT_EQ(logs.error().text(), "failed creating error log: open " + dir.path() +
                                       "/missing/dir/error.log: no such file or directory");
    // The wrapped cause keeps the errno of the failed open.
    EXPECT_EQ(logs.error().cause().code(), ENOENT);
  }
  EXPECT_EQ(OpenFds(), before) << "the error log's file is closed again";
  {
    auto config = consumer_config::TestConfigBuilder()
                      .Set("logs.error", dir / "e")
                      .Set("logs.info", dir / "i")
                      .Build();
    ASSERT_TRUE(config.ok()) << config.error().text();
    auto logs = NewLogFromConfig(**config);
    ASSERT_TRUE(logs.ok());
    // While `logs` lives, exactly the two log files are open.
    EXPECT_EQ(OpenFds().size(), before.size() + 2);
  }
  EXPECT_EQ(OpenFds(), before) << "dropping the cycle's objects closes the files";
}

TEST(NewLogFromConfigTest, VerboseWithoutPathsUsesTheStandardStreams) {
  // Stand-ins for the service's standard output and error.
  TempDir dir;
  auto config = consumer_config::TestConfigBuilder()
                    .Set("logs.verbose", "true")
                    .Set("logs.nodatetime", "true")
                    .Build();
  ASSERT_TRUE(config.ok()) << config.error().text();
  // The real stdout and stderr are saved so they can be put back after the redirection.
  int saved_out = ::dup(STDOUT_FILENO);
  int saved_err = ::dup(STDERR_FILENO);
  int out = ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  {
    auto logs = NewLogFromConfig(**config);
    // An `if` is used rather than ASSERT because an ASSERT would return before the dup2 calls
    // below and leave the test's stdout redirected.
    if (logs.ok()) {
      logs->logger->LogInfo("to stdout");
      logs->logger->LogError("to stderr");
    }
  }
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  // The saved copies and the two files are closed once the streams are restored.
  for (int fd : {saved_out, saved_err, out, err}) ::close(fd);
  EXPECT_EQ(ReadFile(dir / "stdout"), "to stdout\n");
  EXPECT_EQ(ReadFile(dir / "stderr"), "to stderr\n");
}

}  // namespace
}  // namespace skelvar::processing
