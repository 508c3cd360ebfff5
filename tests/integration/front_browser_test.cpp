// Headless Chromium loads the landing page of the built exporter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/front_support.h"

namespace skelvar::front_testing {
namespace {

// Runs Chromium headless with a fresh profile in `dir`, plus `args` and the URL. At most
// 90 s; returns its exit status (-1 when it had to be stopped).
int RunChromium(const TempDir& dir, const std::string& name, std::vector<std::string> args,
                const std::string& url, std::string* out) {
  std::vector<std::string> argv{"/usr/bin/chromium",
                                "--headless",
                                "--no-sandbox",
                                "--disable-gpu",
                                "--disable-quic",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--user-data-dir=" + (dir / (name + "-profile")).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  Child chromium(argv, dir / (name + ".out"), dir / (name + ".err"));
  if (!chromium.started()) {
    *out = chromium.spawn_error();
    return -1;
  }
  int status = chromium.Wait(90s);
  *out = chromium.Stdout();
  if (status != 0) *out += "\nstderr:\n" + chromium.Stderr();
  return status;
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
  ASSERT_EQ(RunChromium(dir, "dump", {"--dump-dom"}, exporter.url("/"), &dom), 0) << dom;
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
    fs::path shot = fs::path(FRONT_SCREENSHOT_DIR) / (c.name + ".png");
    fs::remove(shot);
    std::string out;
    ASSERT_EQ(RunChromium(dir, c.name,
                          {"--screenshot=" + shot.string(), "--window-size=" + c.size,
                           "--hide-scrollbars"},
                          exporter.url("/"), &out),
              0)
        << out;
    ASSERT_TRUE(fs::exists(shot)) << out;
    std::string png = ReadFile(shot);
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  }
}

}  // namespace
}  // namespace skelvar::front_testing
