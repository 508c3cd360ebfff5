// Headless Chromium loads the landing page of the built exporter.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "integration/front_support.h"

namespace skelvar::front_testing {
namespace {

// Runs Chromium headless with a fresh profile in `dir`, plus `args` and the URL, for at
// most 90 s. Returns true when it exited with status 0; `out` gets its standard output
// (and its standard error on failure).
bool RunChromium(const TempDir& dir, const std::string& name, std::vector<std::string> args,
                 const std::string& url, std::string* out) {
  std::vector<std::string> argv{"--headless",
                                "--no-sandbox",
                                "--disable-gpu",
                                "--disable-quic",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--user-data-dir=" + dir.path() + "/" + name + "-profile"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  auto chromium = Process::Start("/usr/bin/chromium", argv);
  if (!chromium.ok()) {
    *out = chromium.error().text();
    return false;
  }
  bool ended = (*chromium)->Wait(90s);
  *out = (*chromium)->Stdout();
  bool ok = ended && (*chromium)->ExitCode() == 0;
  if (!ok) *out += "\nstderr:\n" + (*chromium)->Stderr();
  return ok;
}

size_t Find(const std::string& dom, const std::string& needle) {
  size_t at = dom.find(needle);
  EXPECT_NE(at, std::string::npos) << "missing " << needle << " in\n" << dom;
  return at;
}

TEST(FrontBrowser, DomHoldsTitleHeadingLinksInOrderAndVersion) {
  TempDir dir;
  Exporter exporter(dir);
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  std::string dom;
  ASSERT_TRUE(RunChromium(dir, "dump", {"--dump-dom"}, exporter.url("/"), &dom)) << dom;
  Find(dom, "<title>skelvar_exporter</title>");
  Find(dom, "<h1>skelvar_exporter</h1>");
  size_t metrics = Find(dom, "<a href=\"/metrics\">Metrics</a>");
  size_t health = Find(dom, "<a href=\"/healthz\">Health Check</a>");
  EXPECT_LT(metrics, health);
  Find(dom, "<p class=\"version\">Version: 1.0.0</p>");
}

TEST(FrontBrowser, ScreenshotsAreWrittenForWideAndNarrowScreens) {
  TempDir dir;
  Exporter exporter(dir);
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  struct Case {
    std::string name;
    std::string size;
  };
  for (const Case& c : {Case{"landing-wide", "1280,900"}, Case{"landing-narrow", "600,900"}}) {
    std::filesystem::path shot =
        std::filesystem::path(FRONT_SCREENSHOT_DIR) / (c.name + ".png");
    std::filesystem::remove(shot);
    std::string out;
    ASSERT_TRUE(RunChromium(dir, c.name,
                            {"--screenshot=" + shot.string(), "--window-size=" + c.size,
                             "--hide-scrollbars"},
                            exporter.url("/"), &out))
        << out;
    ASSERT_TRUE(std::filesystem::exists(shot)) << out;
    std::string png = ReadFile(shot);
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  }
}

}  // namespace
}  // namespace skelvar::front_testing
