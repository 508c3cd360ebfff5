// The Server's set-up steps that read settings: the exporter settings (loadConfig), the
// scrape settings with the command-line override, and the log set-up.
#include "app/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "logging/logger.h"
#include "metrics/registry.h"
#include "shell/flags.h"

namespace skelvar::app {
namespace {

class ServerSettings : public ::testing::Test {
 protected:
  // Logging is reset and reinitialised at debug level for each test, and every line goes into
  // lines_ under mu_. The directory is named after the test so no two tests share files.
  void SetUp() override {
    log::ResetForTesting();
    log::InitDefaultLog();
    log::SetLevel(log::Level::kDebug);
    log::SetOutputForTesting([this](std::string_view line) {
      MutexLock lock(&mu_);
      lines_.emplace_back(line);
    });
    dir_ = ::testing::TempDir() + "/server_settings_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The hook is removed first, so nothing logged afterwards reaches this fixture.
    log::SetOutputForTesting(nullptr);
    log::ResetForTesting();
    std::filesystem::remove_all(dir_);
  }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete when the path is returned.
    std::ofstream(path) << content;
    return path;
  }

  // The captured lines in the plain layout: level=... msg=...
  std::vector<std::string> Lines() EXCLUDES(mu_) {
    // Returns a copy, so callers can inspect lines without holding mu_.
    MutexLock lock(&mu_);
    return lines_;
  }
  std::string Joined() {
    std::string all;
    for (const auto& l : Lines()) all += l;
    return all;
  }

  void ClearLines() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    lines_.clear();
  }

  // A Server over a flag table registered the way start-up does it, ready for SetUp.
  struct SetUpServer {
    // flags is declared before server, so the Server is handed an already built table. The scrape,
    // config and rate-limit flags are registered before any test calls SetUp.
    SetUpServer(std::vector<std::string> args,
                std::shared_ptr<const shell::SettingsFile> collector_file)
        : flags("skelvar_exporter", std::move(args)),
          server("skelvar_exporter", "", flags, std::make_shared<metrics::Registry>(),
                 std::move(collector_file)) {
      flags.RegisterScrapeFlags();
      flags.RegisterConfigFlag();
      flags.RegisterRateLimitFlags();
    }

    shell::FlagTable flags;
    Server server;
  };

  std::string dir_;
  shell::FlagTable flags_{"skelvar_exporter", {}};
  Server server_{"skelvar_exporter", "", flags_, std::make_shared<metrics::Registry>(), nullptr};
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

TEST_F(ServerSettings, LoadConfigLogsEachOutcomeAndNeverFails) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    std::vector<std::string> lines;
    int64_t port;
    std::string address;
  } cases[] = {
      {"missing",
       nullptr,
       {"level=error msg=\"Failed to read config file: open DIR/missing: no such file or "
        "directory\"\n",
        "level=info msg=\"Use default config\"\n"},
       8080,
       "127.0.0.1"},
      {"syntax",
       "port: [9100\n",
       {"level=error msg=\"Failed to parse config file: yaml: line ",
        "level=info msg=\"Use default config\"\n"},
       8080,
       "127.0.0.1"},
      {"wrong_type",
       "port: nine\naddress: 0.0.0.0\n",
       {"level=error msg=\"Failed to parse config file: yaml: unmarshal errors:\\n  line 1: "
        "cannot unmarshal !!str `nine` into int64\"\n",
        "level=info msg=\"Use default config\"\n"},
       8080,
       "0.0.0.0"},
      {"empty",
       "",
       {"level=info msg=\"Loaded config file from: DIR/empty\"\n",
        "level=info msg=\"CommonConfig file loaded\"\n"},
       8080,
       "127.0.0.1"},
      {"port_only",
       "port: 9100\n",
       {"level=info msg=\"Loaded config file from: DIR/port_only\"\n",
        "level=info msg=\"CommonConfig file loaded\"\n"},
       9100,
       "127.0.0.1"},
  };
  for (const Case& c : cases) {
    std::string path = dir_ + "/" + c.name;
    if (c.content != nullptr) Write(c.name, c.content);
    flags_.TEST_values().config = path;
    // Settings are reset to defaults each case, so one case's values cannot leak into the next.
    server_.TEST_CommonConfig() = shell::kDefaultExporterSettings;
    ClearLines();
    server_.TEST_loadConfig();
    auto lines = Lines();
    ASSERT_EQ(lines.size(), c.lines.size()) << c.name << "\n" << Joined();
    for (size_t i = 0; i < lines.size(); i++) {
      std::string want = c.lines[i];
      // Replaces every DIR placeholder with the test directory.
      for (size_t at; (at = want.find("DIR")) != std::string::npos;) want.replace(at, 3, dir_);
      // Only the prefix of the expected length is compared, so the syntax case matches whatever
      // follows "yaml: line ".
      EXPECT_EQ(lines[i].substr(0, want.size()), want) << c.name;
    }
    EXPECT_EQ(server_.CommonConfig().Port, c.port) << c.name;
    EXPECT_EQ(server_.CommonConfig().Address, c.address) << c.name;
    // No case's file sets these two, so they show that the defaults survive each outcome.
    EXPECT_EQ(server_.CommonConfig().MetricsPath, "/metrics") << c.name;
    EXPECT_EQ(server_.CommonConfig().Logging.MaxSize, "10MB") << c.name;
  }
}

TEST_F(ServerSettings, EmptyLogKeyEmptiesTheLogSettingsAndFailsTheLogSetUp) {
  // A bare "log:" key empties the whole logging block rather than keeping defaults; the empty
  // MaxSize then makes setupLog fail while parsing the size.
  flags_.TEST_values().config = Write("c.yaml", "log:\nport: 1\n");
  server_.TEST_loadConfig();
  EXPECT_EQ(server_.CommonConfig().Logging.Level, "");
  EXPECT_EQ(server_.CommonConfig().Logging.LogPath, "");
  EXPECT_EQ(server_.CommonConfig().Logging.MaxSize, "");
  EXPECT_EQ(server_.CommonConfig().Logging.MaxAge.count(), 0);
  Error err = server_.TEST_setupLog();
  ASSERT_TRUE(err);
  EXPECT_NE(Joined().find("level=error msg=\"Parsing log size failed: "), std::string::npos)
      << Joined();
}

TEST_F(ServerSettings, SetUpAppliesTheCommandLineScrapeUriOverTheFile) {
  std::string log_path = dir_ + "/exporter.log";
  std::string config = Write(
      "c.yaml", "port: 0\nscrape_uri: http://from-file/\nlog:\n  log_path: " + log_path + "\n");
  struct Case {
    std::vector<std::string> args;
    std::string want;
    bool override_logged;
  } cases[] = {
      {{"--config", config}, "http://from-file/", false},
      {{"--config", config, "-s", "https://from-flag/"}, "https://from-flag/", true},
      {{"--config", config, "-s", "ftp://refused/"}, "http://from-file/", false},
  };
  for (const Case& c : cases) {
    SetUpServer set_up(c.args, nullptr);
    ClearLines();
    Server& server = set_up.server;
    // SetUp must succeed in every case, including the refused flag.
    ASSERT_FALSE(server.SetUp()) << Joined();
    EXPECT_EQ(server.ExporterConfig().ScrapeUri, c.want);
    EXPECT_EQ(Joined().find("Using command-line parameters to override configuration parameters") !=
                  std::string::npos,
              c.override_logged)
        << Joined();
    EXPECT_EQ(server.CommonConfig().Logging.LogPath, log_path);
  }
}

// The collector's file, read at start-up, is the one both settings readers of SetUp use when
// `config` names its path; another path is read on its own. The record here says what no
// file on disk does, so a second read would show.
TEST_F(ServerSettings, SetUpReadsTheConfigFileOnceAndReusesTheCollectorsRead) {
  std::string log_path = dir_ + "/exporter.log";
  // The record names a path that does not exist, so seeing its scrape_uri proves SetUp used the
  // record instead of reading disk.
  auto collector_file = std::make_shared<shell::SettingsFile>(shell::SettingsFile::TEST_FromText(
      dir_ + "/not-on-disk.yaml",
      "port: 0\nscrape_uri: http://from-record/\nlog:\n  log_path: " + log_path + "\n"));
  std::string other = Write("other.yaml",
                            "port: 0\nscrape_uri: http://from-disk/\nlog:\n"
                            "  log_path: " +
                                log_path + "\n");
  struct Case {
    std::string config;
    std::string scrape_uri;
  } cases[] = {
      {collector_file->path(), "http://from-record/"},
      {other, "http://from-disk/"},
  };
  for (const Case& c : cases) {
    // Both cases pass the same record; only the config path decides whether it is used.
    SetUpServer set_up({"--config", c.config}, collector_file);
    ClearLines();
    Server& server = set_up.server;
    ASSERT_FALSE(server.SetUp()) << Joined();
    EXPECT_EQ(server.ExporterConfig().ScrapeUri, c.scrape_uri) << c.config;
    EXPECT_EQ(server.CommonConfig().Port, 0) << c.config;
    EXPECT_EQ(server.CommonConfig().Logging.LogPath, log_path) << c.config;
    EXPECT_NE(Joined().find("Loaded config file from: " + c.config), std::string::npos) << Joined();
    // No "file not found" line shows that nothing tried to read the record's path from disk.
    EXPECT_EQ(Joined().find("file not found"), std::string::npos) << Joined();
  }
}

TEST_F(ServerSettings, StopWithoutAnHttpServerStopsGracefully) {
  // Stop with no HTTP server set up still logs the three stop lines, checked below in order.
  server_.Stop();
  std::string all = Joined();
  size_t stopping = all.find("Stopping Server");
  size_t shutting = all.find("Shutting down server...");
  size_t stopped = all.find("Server gracefully stopped");
  ASSERT_NE(stopping, std::string::npos) << all;
  ASSERT_NE(shutting, std::string::npos) << all;
  ASSERT_NE(stopped, std::string::npos) << all;
  EXPECT_LT(stopping, shutting);
  EXPECT_LT(shutting, stopped);
}

TEST_F(ServerSettings, ExitFiresOnceFromAnyNumberOfThreads) {
  std::vector<std::thread> callers;
  // Eight threads call Exit concurrently; the check is only that the exit signal ends up fired.
  for (int i = 0; i < 8; i++) callers.emplace_back([this] { server_.Exit(); });
  for (auto& t : callers) t.join();
  EXPECT_TRUE(server_.ExitSignal().Fired());
}

}  // namespace
}  // namespace skelvar::app
