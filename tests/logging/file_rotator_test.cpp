#include "logging/file_rotator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"

namespace skelvar::log {
namespace {

namespace fs = std::filesystem;
using skelvar::testing::ReadFile;
using skelvar::testing::WriteFile;
using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kNoAge = std::chrono::hours(24 * 365);

class FileRotatorTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = (dir_ / "exporter.log").string(); }
  static void Age(const std::string& path, std::chrono::seconds age) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age.count();
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  static void ExpectWrite(FileRotator& r, const std::string& data) {
    auto [n, err] = r.Write(data);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(n, data.size());
  }

  skelvar::testing::TempDir tmp_;
  fs::path dir_{tmp_.path()};
  std::string base_;
};

TEST_F(FileRotatorTest, CreatesDirectoryAtConstructionAndFileAtFirstWrite) {
  fs::path nested = dir_ / "a" / "b";
  std::string path = (nested / "exporter.log").string();
  mode_t old = ::umask(0);
  auto r = FileRotator::NewFileRotator(path, 1000, kNoAge);
  ::umask(old);
  ASSERT_TRUE(fs::is_directory(nested));
  // Every directory made on the way gets rwxr-xr-x.
  EXPECT_EQ(fs::status(dir_ / "a").permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(nested).permissions(), static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(path));

  ExpectWrite(*r, "first line\n");
  EXPECT_EQ(ReadFile(path), "first line\n");
  EXPECT_EQ(r->GetLogPath(3), path + ".3");
}

TEST_F(FileRotatorTest, AppendsToExistingFileAndCountsItsSize) {
  WriteFile(base_, std::string(10, 'x'));
  auto r = FileRotator::NewFileRotator(base_, 15, kNoAge);
  // 10 + 5 reaches the limit exactly: no rotation, written in place.
  ExpectWrite(*r, "12345");
  EXPECT_EQ(ReadFile(base_), "xxxxxxxxxx12345");
  EXPECT_FALSE(fs::exists(r->GetLogPath(1)));
  // Past the limit: this write still lands in the current file...
  ExpectWrite(*r, "6");
  EXPECT_EQ(ReadFile(base_), "xxxxxxxxxx123456");
  EXPECT_FALSE(fs::exists(r->GetLogPath(1)));
  // ...and the next one rotates first.
  ExpectWrite(*r, "next");
  EXPECT_EQ(ReadFile(r->GetLogPath(1)), "xxxxxxxxxx123456");
  EXPECT_EQ(ReadFile(base_), "next");
  EXPECT_EQ(r->size(), 4);
}

TEST_F(FileRotatorTest, ExistingFileOlderThanMaxAgeRotatesBeforeFirstWrite) {
  WriteFile(base_, "old\n");
  Age(base_, std::chrono::hours(2));
  auto r = FileRotator::NewFileRotator(base_, 1 << 20, std::chrono::hours(1));
  ExpectWrite(*r, "new\n");
  EXPECT_EQ(ReadFile(r->GetLogPath(1)), "old\n");
  EXPECT_EQ(ReadFile(base_), "new\n");
  // The fresh file starts its age now: the next write stays in it.
  ExpectWrite(*r, "more\n");
  EXPECT_EQ(ReadFile(base_), "new\nmore\n");
  EXPECT_FALSE(fs::exists(r->GetLogPath(2)));
}

TEST_F(FileRotatorTest, ExistingFileYoungerThanMaxAgeIsKept) {
  WriteFile(base_, "recent\n");
  Age(base_, std::chrono::minutes(30));
  auto r = FileRotator::NewFileRotator(base_, 1 << 20, std::chrono::hours(1));
  ExpectWrite(*r, "new\n");
  EXPECT_EQ(ReadFile(base_), "recent\nnew\n");
  EXPECT_FALSE(fs::exists(r->GetLogPath(1)));
}

TEST_F(FileRotatorTest, ZeroMaxAgeRotatesBeforeEveryWrite) {
  auto r = FileRotator::NewFileRotator(base_, 1 << 20, 0ns);
  for (const char* line : {"a\n", "b\n", "c\n"}) ExpectWrite(*r, line);
  EXPECT_EQ(ReadFile(base_), "c\n");
  EXPECT_EQ(ReadFile(r->GetLogPath(1)), "b\n");
  EXPECT_EQ(ReadFile(r->GetLogPath(2)), "a\n");
}

TEST_F(FileRotatorTest, ZeroMaxSizeRotatesOnceAnythingWasWritten) {
  auto r = FileRotator::NewFileRotator(base_, 0, kNoAge);
  ExpectWrite(*r, "a\n");  // size 0 is not over 0: no rotation of the fresh file
  EXPECT_FALSE(fs::exists(r->GetLogPath(1)));
  ExpectWrite(*r, "b\n");
  ExpectWrite(*r, "c\n");
  EXPECT_EQ(ReadFile(base_), "c\n");
  EXPECT_EQ(ReadFile(r->GetLogPath(1)), "b\n");
  EXPECT_EQ(ReadFile(r->GetLogPath(2)), "a\n");
  EXPECT_FALSE(fs::exists(r->GetLogPath(3)));
}

TEST_F(FileRotatorTest, FullRotationDropsTheOldestAndShiftsTheRest) {
  auto r = FileRotator::NewFileRotator(base_, 3, kNoAge);
  WriteFile(base_, "cur");
  for (int i = 1; i <= 4; ++i) WriteFile(r->GetLogPath(i), "gen" + std::to_string(i));
  ExpectWrite(*r, "x");  // 3 bytes: at the limit, no rotation
  ExpectWrite(*r, "fresh");
  EXPECT_EQ(ReadFile(base_), "fresh");
  EXPECT_EQ(ReadFile(r->GetLogPath(1)), "curx");
  EXPECT_EQ(ReadFile(r->GetLogPath(2)), "gen1");
  EXPECT_EQ(ReadFile(r->GetLogPath(3)), "gen2");
  EXPECT_EQ(ReadFile(r->GetLogPath(4)), "gen3");
  EXPECT_FALSE(fs::exists(r->GetLogPath(5)));
}

TEST_F(FileRotatorTest, GapsInTheGenerationsAreKept) {
  auto r = FileRotator::NewFileRotator(base_, 0, kNoAge);
  WriteFile(base_, "cur");
  WriteFile(r->GetLogPath(2), "two");
  ExpectWrite(*r, "fresh");
  EXPECT_EQ(ReadFile(base_), "fresh");
  EXPECT_EQ(ReadFile(r->GetLogPath(1)), "cur");
  EXPECT_FALSE(fs::exists(r->GetLogPath(2)));
  EXPECT_EQ(ReadFile(r->GetLogPath(3)), "two");
  EXPECT_FALSE(fs::exists(r->GetLogPath(4)));
}

TEST_F(FileRotatorTest, NewFileHasModeFromCreationMask) {
  auto r = FileRotator::NewFileRotator(base_, 100, kNoAge);
  mode_t old = ::umask(027);
  ExpectWrite(*r, "a");
  ::umask(old);
  EXPECT_EQ(fs::status(base_).permissions() & fs::perms::all, static_cast<fs::perms>(0640));
}

TEST_F(FileRotatorTest, OpenFailureIsReturnedAsTheSystemReportsIt) {
  WriteFile((dir_ / "plain").string(), "not a directory");
  std::string path = (dir_ / "plain" / "exporter.log").string();
  auto r = FileRotator::NewFileRotator(path, 100, kNoAge);
  auto [n, err] = r->Write("line\n");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.text(), "stat " + path + ": not a directory");
  EXPECT_TRUE(err.Is(ErrorKind::kSystem));
  EXPECT_EQ(err.code(), ENOTDIR);

  // A directory where the file should be: it exists, so it is opened for appending.
  fs::create_directory(base_);
  auto d = FileRotator::NewFileRotator(base_, 100, kNoAge);
  EXPECT_EQ(d->Write("line\n").second.text(), "open " + base_ + ": is a directory");
}

TEST_F(FileRotatorTest, WriteFailureReturnsTheErrorAndKeepsGoing) {
  // A link to the full device: every write fails with ENOSPC, and a rotation (which must
  // not happen here) would only move the link.
  ASSERT_EQ(::symlink("/dev/full", base_.c_str()), 0);
  auto r = FileRotator::NewFileRotator(base_, 1 << 20, kNoAge);
  for (int i = 0; i < 2; ++i) {
    auto [n, err] = r->Write("line\n");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(err.text(), "write " + base_ + ": no space left on device");
  }
  EXPECT_TRUE(fs::is_symlink(base_));
  EXPECT_FALSE(fs::exists(r->GetLogPath(1)));
}

TEST_F(FileRotatorTest, FailedRotationLosesOnlyItsOwnWritesAndRecovers) {
  auto r = FileRotator::NewFileRotator(base_, 2, kNoAge);
  ExpectWrite(*r, "one");
  // The oldest generation cannot be removed: a directory with something in it.
  fs::create_directories(r->GetLogPath(4) + "/blocker");
  WriteFile(r->GetLogPath(3), "three");
  for (int i = 0; i < 2; ++i) {
    auto [n, err] = r->Write("lost");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(err.text(), "remove " + r->GetLogPath(4) + ": is a directory");
    EXPECT_EQ(err.code(), EISDIR);
  }
  // Nothing was moved by the failed attempts and nothing was written.
  EXPECT_EQ(ReadFile(base_), "one");
  EXPECT_EQ(ReadFile(r->GetLogPath(3)), "three");

  // Once the obstacle is gone the next write reopens the file, rotates and is written.
  fs::remove_all(r->GetLogPath(4));
  ExpectWrite(*r, "back");
  EXPECT_EQ(ReadFile(base_), "back");
  EXPECT_EQ(ReadFile(r->GetLogPath(1)), "one");
  EXPECT_EQ(ReadFile(r->GetLogPath(4)), "three");
}

TEST_F(FileRotatorTest, RenameFailureIsReturnedAndRetriedOnTheNextWrite) {
  // A file name so long that no numbered name fits beside it: looking for older
  // generations finds none, and moving the current file aside fails.
  std::string base = (dir_ / std::string(254, 'l')).string();
  auto r = FileRotator::NewFileRotator(base, 2, kNoAge);
  ExpectWrite(*r, "one");
  for (int i = 0; i < 2; ++i) {
    auto [n, err] = r->Write("lost");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(err.text(), "rename " + base + " " + base + ".1: file name too long");
    EXPECT_EQ(err.code(), ENAMETOOLONG);
  }
  EXPECT_EQ(ReadFile(base), "one");
}

TEST_F(FileRotatorTest, RecreatedFileKeepsTheCountAndRotatesAtOnce) {
  auto r = FileRotator::NewFileRotator(base_, 2, kNoAge);
  ExpectWrite(*r, "abc");  // over the limit now
  ASSERT_FALSE(r->Close());
  fs::remove(base_);
  // The file is created again, but the count of 3 still stands: the fresh empty file is
  // rotated before the data is written.
  ExpectWrite(*r, "d");
  EXPECT_EQ(ReadFile(base_), "d");
  EXPECT_EQ(ReadFile(r->GetLogPath(1)), "");
}

}  // namespace
}  // namespace skelvar::log
