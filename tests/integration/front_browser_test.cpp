// Headless Chromium loads the landing page of the built exporter.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "integration/front_support.h"
#include "support/chromium.h"

namespace skelvar::front_testing {
namespace {

using skelvar::testing::RunChromium;

// Records a non-fatal failure that shows the whole DOM when the needle is absent and returns npos,
// so the remaining checks still run and report their own results.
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
  // The metrics link must come before the health check link in the page, so their offsets are
  // compared rather than just checked for presence.
  EXPECT_LT(metrics, health);
  // SKELVAR_EXPORTER_VERSION is pasted in by adjacent string literal concatenation, so the
  // expected text is fixed when the test is built.
  Find(dom, "<p class=\"version\">Version: " SKELVAR_EXPORTER_VERSION "</p>");
}

TEST(FrontBrowser, ScreenshotsAreWrittenForWideAndNarrowScreens) {
  TempDir dir;
  Exporter exporter(dir);
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  struct Case {
    std::string name;
    std::string size;
  };
  // Both cases share a height of 900, and each runs Chromium under its own name.
  for (const Case& c : {Case{"landing-wide", "1280,900"}, Case{"landing-narrow", "600,900"}}) {
    std::filesystem::path shot = std::filesystem::path(FRONT_SCREENSHOT_DIR) / (c.name + ".png");
    // Any screenshot left from an earlier run is removed first, so the existence check below shows
    // that this run wrote the file.
    std::filesystem::remove(shot);
    std::string out;
    ASSERT_TRUE(RunChromium(
        dir, c.name,
        {"--screenshot=" + shot.string(), "--window-size=" + c.size, "--hide-scrollbars"},
        exporter.url("/"), &out))
        << out;
    ASSERT_TRUE(std::filesystem::exists(shot)) << out;
    std::string png = ReadFile(shot);
    ASSERT_GT(png.size(), 8u);
    // The first eight bytes must be the PNG file signature. The length is passed explicitly, so
    // the comparison covers exactly those eight bytes.
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  }
}

}  // namespace
}  // namespace skelvar::front_testing
