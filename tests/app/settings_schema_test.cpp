// The decoding of the scrape settings from the file the `config` flag names (Unpack): what
// each kind of file leaves in the target, the error it gives and the lines it logs.
#include "app/settings_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace skelvar::app {
namespace {

// Unpack logs on the calling thread only, so the fixture's capture will do; the default
// layout (no time) keeps the lines comparable.
class SettingsSchema : public skelvar::testing::LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    log::InitDefaultLog();
    log::SetLevel(log::Level::kDebug);
  }
  std::string Joined() const {
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

  skelvar::testing::TempDir dir_;
};

TEST_F(SettingsSchema, UnpackReadsTheScrapeSettings) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    std::string error;
    std::string scrape_uri;
    bool insecure;
    std::string line;
  } cases[] = {
      {"missing", nullptr, "", "keep", true, "level=error msg=\"DIR/missing file not found\"\n"},
      {"empty", "", "EOF", "keep", true, ""},
      {"comments", "# nothing\n", "EOF", "keep", true, ""},
      {"both", "scrape_uri: http://h:1/m\ninsecure: no\nport: 3\n", "", "http://h:1/m", false, ""},
      {"partial", "insecure: maybe\nscrape_uri: http://x\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `maybe` into bool", "http://x",
       true, ""},
  };
  for (const Case& c : cases) {
    std::string path = dir_ / c.name;
    if (c.content != nullptr) dir_.Write(c.name, c.content);
    lines_.clear();
    shell::ScrapeSettings target{"keep", true};
    Error err = Unpack(shell::ReadSettingsFile(path), target);
    EXPECT_EQ(err.text(), c.error) << c.name;
    EXPECT_EQ(target.ScrapeUri, c.scrape_uri) << c.name;
    EXPECT_EQ(target.Insecure, c.insecure) << c.name;
    if (!c.line.empty()) {
      std::string want = c.line;
      want.replace(want.find("DIR"), 3, dir_.path());
      ASSERT_EQ(lines_.size(), 2u) << Joined();
      EXPECT_EQ(lines_[0], want);
      EXPECT_EQ(lines_[1], "level=debug msg=\"Use default config\"\n");
    }
  }
  // A directory can be looked up and opened, but not read.
  shell::ScrapeSettings target;
  EXPECT_EQ(Unpack(shell::ReadSettingsFile(dir_.path()), target).text(),
            "read " + dir_.path() + ": is a directory");
}

}  // namespace
}  // namespace skelvar::app
