// OpenStandardDescriptors in a forked child per case, since it changes the process's own
// descriptors: the closed ones get /dev/null, the open ones and every other descriptor stay
// as they were.
#include "common/std_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/process_table.h"

namespace skelvar {
namespace {

std::string Target(int fd) {
  std::string target = testing::DescriptorTarget(::getpid(), fd);
  return target.empty() ? "closed" : target;
}

std::set<std::string> DescriptorsAbove2() {
  std::set<std::string> out;
  for (int fd : testing::OpenDescriptors(::getpid())) {
    if (fd > 2) out.insert(std::to_string(fd) + " " + Target(fd));
  }
  return out;
}

// One line per standard descriptor: "N TARGET MODE EXEC", MODE as fcntl(F_GETFL) shows the
// access mode, EXEC whether exec keeps it.
std::string Describe() {
  std::string out;
  for (int fd = 0; fd < 3; ++fd) {
    int fl = ::fcntl(fd, F_GETFL);
    int fdfl = ::fcntl(fd, F_GETFD);
    std::string mode = fl < 0                         ? "-"
                       : (fl & O_ACCMODE) == O_RDWR   ? "rdwr"
                       : (fl & O_ACCMODE) == O_WRONLY ? "wronly"
                                                      : "rdonly";
    std::string exec = fdfl < 0 ? "-" : (fdfl & FD_CLOEXEC) ? "closed-on-exec" : "kept";
    out += std::to_string(fd) + " " + Target(fd) + " " + mode + " " + exec + "\n";
  }
  return out;
}

// In a child: 0, 1 and 2 on `marker` (write only), then those in `closed` closed, then the
// call. Returns what the child saw afterwards, and whether it left the other descriptors
// as they were.
std::string RunInChild(const std::string& marker, const std::vector<int>& closed) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    int m = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
    for (int fd = 0; fd < 3; ++fd) ::dup2(m, fd);
    ::close(m);
    for (int fd : closed) ::close(fd);
    std::set<std::string> before = DescriptorsAbove2();
    Error err = OpenStandardDescriptors();
    std::string text = err ? "error: " + err.text() + "\n" : "";
    text += Describe();
    text += DescriptorsAbove2() == before ? "others unchanged\n" : "others changed\n";
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string got;
  char buf[1024];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

TEST(OpenStandardDescriptors, PutsDevNullOnTheClosedOnesAndTouchesNothingElse) {
  // As /proc shows the path: without doubled slashes.
  const std::string marker =
      (std::filesystem::path(::testing::TempDir()) / "std_descriptors_marker").lexically_normal();
  const std::vector<std::vector<int>> cases = {{}, {0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    std::string want;
    for (int fd = 0; fd < 3; ++fd) {
      bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
      want += std::to_string(fd) +
              (was_closed ? " /dev/null rdwr kept\n" : " " + marker + " wronly kept\n");
    }
    want += "others unchanged\n";
    std::string label;
    for (int fd : closed) label += std::to_string(fd) + " ";
    EXPECT_EQ(RunInChild(marker, closed), want) << "closed at start: " << label;
  }
  ::unlink(marker.c_str());
}

}  // namespace
}  // namespace skelvar
