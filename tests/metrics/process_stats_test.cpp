#include "metrics/process_stats.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace skelvar::metrics {
namespace {

TEST(ProcessStatsTest, StatLinesParseAfterTheLastParenthesisOfTheName) {
  // pid (comm) state ppid ... utime=14 stime=15 ... starttime=22 vsize=23 rss=24
  auto line = [](const std::string& comm) {
    return "4242 (" + comm +
           ") S 1 4242 4242 0 -1 4194560 500 0 0 0 250 150 0 0 20 0 7 0 12300 104857600 2560 "
           "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  };
  for (const std::string comm : {"skelvar_exporter", "a b) S 1 (x", ")"}) {
    auto stats = ParseProcStat(line(comm), 100, 4096, 1'700'000'000);
    ASSERT_TRUE(stats.ok()) << comm << ": " << stats.error().text();
    EXPECT_DOUBLE_EQ(stats->cpu_seconds, 4.0) << comm;
    EXPECT_DOUBLE_EQ(stats->virtual_bytes, 104857600) << comm;
    EXPECT_DOUBLE_EQ(stats->resident_bytes, 2560.0 * 4096) << comm;
    EXPECT_DOUBLE_EQ(stats->start_time_seconds, 1'700'000'000 + 123.0) << comm;
  }
  for (const std::string& bad : std::vector<std::string>{
           "", "4242 skelvar S 1", "4242 (x) S 1 2 3", line("x").substr(0, 60),
           "4242 (x) S 1 4242 4242 0 -1 4194560 500 0 0 0 2x5 150 0 0 20 0 7 0 "
           "12300 104857600 2560"}) {
    EXPECT_FALSE(ParseProcStat(bad, 100, 4096, 0).ok()) << bad;
  }
  auto boot = ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1765843200\nprocesses 9\n");
  ASSERT_TRUE(boot.ok());
  EXPECT_EQ(*boot, 1765843200.0);
  EXPECT_FALSE(ParseBootTime("cpu 1 2 3\nbtimes 5\n").ok());
}

// A reader made when no descriptor is left (the service at its open-files limit) says so
// at each read, naming the file and the cause, instead of reading nothing or the wrong file.
TEST(ProcessStatsTest, AReaderWithoutItsFilesSaysWhyAtEachRead) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers check memory through a pipe of their own (UBSan's vptr check among
  // them), and at the limit they cannot open one: they would report our shared_ptr.
  GTEST_SKIP() << "the sanitizer runtimes need free descriptors";
#endif
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fill;
  for (int fd; (fd = dup(0)) >= 0;) fill.push_back(fd);
  const int exhausted = errno;
  ProcessReader reader;
  for (int fd : fill) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(exhausted, EMFILE);
  for (int i = 0; i < 2; ++i) {
    auto stats = reader.Read();
    ASSERT_FALSE(stats.ok());
    EXPECT_NE(stats.error().text().find("open /proc/self/stat"), std::string::npos)
        << stats.error().text();
    EXPECT_NE(stats.error().text().find(Error::FromErrno(EMFILE).text()), std::string::npos)
        << stats.error().text();
  }
}

}  // namespace
}  // namespace skelvar::metrics
