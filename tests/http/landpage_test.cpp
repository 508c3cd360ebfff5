/*
 * Tests the landing page handler. NewLandingPage builds the page text once from a stylesheet, a
 * title, an ordered list of links and a version, and Page() returns that text. The tests check
 * what the page holds and in what order, the built-in stylesheet that is used when the given one
 * is empty, and the whole page byte for byte. They also check how ServeHTTP answers: the page for
 * the root path whatever the method, and a plain-text 404 for any other path.
 */
#include "http/landpage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/front_test_support.h"

namespace skelvar::http {
namespace {

using testing::Get;
using testing::RecordingWriter;

// Builds the handler the position tests use. The metrics link comes first and the health link
// second, and an empty stylesheet makes the page fall back to DefaultLandingPageCSS().
std::shared_ptr<LandingPageHandler> Page(std::string_view css = "",
                                         std::string_view metrics_path = "/metrics") {
  return NewLandingPage(css, "skelvar_exporter",
                        {{std::string(metrics_path), "Metrics"}, {"/healthz", "Health Check"}},
                        "1.0.0");
}

// Position of `needle` in `page`, failing the test when it is missing.
size_t Find(const std::string& page, std::string_view needle) {
  // A missing needle gives npos, the largest size_t. Any later EXPECT_LT that has it on the left
  // then fails as well, so a missing part also shows up as an order error.
  size_t at = page.find(needle);
  EXPECT_NE(at, std::string::npos) << "missing: " << needle;
  return at;
}

TEST(LandingPage, HoldsHeadTitleHeadingLinksInOrderAndVersion) {
  auto handler = Page();
  ASSERT_NE(handler, nullptr);
  const std::string& page = handler->Page();
  // rfind with start 0 only matches at position 0, so this checks that the page starts with a
  // newline and then the doctype.
  EXPECT_EQ(page.rfind("\n<!DOCTYPE html>", 0), 0u) << page.substr(0, 40);
  size_t head = Find(page, "<head>");
  size_t charset = Find(page, "<meta charset=\"UTF-8\">");
  // The viewport and icon lines are only checked for presence; their place in the head is not
  // compared.
  Find(page, "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">");
  Find(page, "<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">");
  size_t title = Find(page, "<title>skelvar_exporter</title>");
  // Page() was given an empty stylesheet, so the style element must hold the built-in stylesheet
  // in full.
  size_t style = Find(page, "<style>" + std::string(DefaultLandingPageCSS()) + "</style>");
  size_t body = Find(page, "<body>");
  size_t heading = Find(page, "<h1>skelvar_exporter</h1>");
  size_t list = Find(page, "<ul>");
  size_t metrics = Find(page, "<li><a href=\"/metrics\">Metrics</a></li>");
  size_t health = Find(page, "<li><a href=\"/healthz\">Health Check</a></li>");
  size_t list_end = Find(page, "</ul>");
  size_t version = Find(page, "<p class=\"version\">Version: 1.0.0</p>");
  // The chained comparisons fix the order head, charset, title, style, body, heading, list, each
  // link in the order given, list end, version.
  EXPECT_LT(head, charset);
  EXPECT_LT(charset, title);
  EXPECT_LT(title, style);
  EXPECT_LT(style, body);
  EXPECT_LT(body, heading);
  EXPECT_LT(heading, list);
  EXPECT_LT(list, metrics);
  EXPECT_LT(metrics, health);
  EXPECT_LT(health, list_end);
  EXPECT_LT(list_end, version);
}

TEST(LandingPage, GivenStyleSheetAndValuesGoInAsTheyAre) {
  // The metrics path holds '<', '>' and '&', and the page must show these bytes unchanged.
  auto handler = Page("h1 { color: red; }", "/custom/metrics?x=<1>&y");
  ASSERT_NE(handler, nullptr);
  const std::string& page = handler->Page();
  Find(page, "<style>h1 { color: red; }</style>");
  // A given stylesheet replaces the built-in one completely; nothing of the default remains.
  EXPECT_EQ(page.find(DefaultLandingPageCSS()), std::string::npos);
  Find(page, "<a href=\"/custom/metrics?x=<1>&y\">Metrics</a>");
}

TEST(LandingPage, BuiltInStyleSheetHasEveryEffect) {
  const std::string css(DefaultLandingPageCSS());
  // The built-in stylesheet starts with a newline, so the style element opens on a line break.
  EXPECT_EQ(css.front(), '\n');
  for (std::string_view effect : {"font-family: Arial, sans-serif",
                                  "font-size: 18px",
                                  "line-height: 1.8",
                                  "linear-gradient(45deg, #6e7dff, #00b5e2)",
                                  "gradientSwap 8s",
                                  "infinite alternate",
                                  "min-height: 100vh",
                                  "font-size: 4.5em",
                                  "text-shadow:",
                                  "rise 3s",
                                  "translate: 0 -10px",
                                  "list-style: none",
                                  "margin: 50px 0",
                                  "border-radius: 20px",
                                  "max-width: 600px",
                                  "rgba(255, 255, 255, 0.15)",
                                  "blur(10px)",
                                  "padding: 25px",
                                  "font-size: 1.6em",
                                  "rise 10s",
                                  "translateY(-5px) scale(1.05)",
                                  "0.4s",
                                  "border-radius: 12px",
                                  "padding: 12px 25px",
                                  "pulse 3s",
                                  "scale: 1.05",
                                  "rgba(255, 255, 255, 0.25)",
                                  "scale(1.1)",
                                  "color: #e0e0e0",
                                  "max-width: 800px",
                                  "font-size: 1.3em",
                                  "color: #f0f0f0",
                                  "margin-top: 50px",
                                  "h2 {",
                                  "button {",
                                  "@media (max-width: 768px)",
                                  "font-size: 3.5em",
                                  "width: 90%",
                                  "font-size: 1.4em"})
    EXPECT_NE(css.find(effect), std::string::npos) << effect;
  // The second version of the rule set repeats the first and adds the loops, so the
  // animation of each rule is declared after its still form.
  size_t still_h1 = css.find("h1 { font-size: 4.5em");
  // Searching again from one past the first match finds the second h1 rule, the one with the
  // animation.
  size_t animated_h1 = css.find("h1 { font-size: 4.5em", still_h1 + 1);
  ASSERT_NE(animated_h1, std::string::npos);
  // Returns the rule text from `at` up to the first closing brace after it, with the brace left
  // out.
  auto rule = [&](size_t at) { return css.substr(at, css.find('}', at) - at); };
  EXPECT_EQ(rule(still_h1).find("animation"), std::string::npos) << rule(still_h1);
  EXPECT_NE(rule(animated_h1).find("animation: rise 3s"), std::string::npos) << rule(animated_h1);
  // The animated h1 rule must start with the whole text of the still rule, so its animation lines
  // come after the still properties.
  EXPECT_EQ(rule(animated_h1).rfind(rule(still_h1), 0), 0u) << "the loop adds to the still rule";
}

TEST(LandingPage, RootGetsThePageEveryTimeWithAnyMethod) {
  auto handler = Page();
  ASSERT_NE(handler, nullptr);
  // The method is never checked: every one of these methods gets the full page for the root path.
  for (std::string method : {"GET", "POST", "HEAD", "DELETE"}) {
    RecordingWriter w;
    auto r = Get("/");
    r.method = method;
    handler->ServeHTTP(w, r);
    EXPECT_EQ(w.status, 200) << method;
    EXPECT_EQ(w.Header("Content-Type"), "text/html; charset=UTF-8");
    // The body equals the prebuilt text that Page() returns, so serving builds nothing new.
    EXPECT_EQ(w.body, handler->Page()) << method;
  }
}

TEST(LandingPage, EveryOtherPathIsAPlainTextNotFound) {
  auto handler = Page();
  ASSERT_NE(handler, nullptr);
  // Only the exact path "/" gets the page. A trailing slash, a doubled slash, an extra segment
  // under a known file and an encoded slash each get a 404.
  for (std::string path : {"/index.html", "/metrics/", "//", "/favicon.ico/x", "/%2F"}) {
    RecordingWriter w;
    handler->ServeHTTP(w, Get(path));
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(w.body, "404 page not found\n") << path;
  }
}

// The whole page, byte for byte: scrapers' operators and the browser test compare it, so
// its indentation and the blank lines the item list leaves are part of it.
TEST(LandingPage, WholePageByteForByte) {
  // `items` is the exact text expected between "<ul>\n    " and "\n    </ul>" for these links.
  struct Case {
    std::vector<LandingPageLinks> links;
    std::string items;
  };
  // Each link adds "\n        <li>...</li>\n    ", so two links leave a blank-looking stretch
  // between items. With no links the list is "<ul>\n    " then "\n    </ul>", with nothing in
  // between.
  const std::vector<Case> cases = {
      {{{"/m", "M"}, {"/h", "{x}"}},
       "\n        <li><a href=\"/m\">M</a></li>\n    "
       "\n        <li><a href=\"/h\">{x}</a></li>\n    "},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // The braces in "svc{0}" and "{x}" must come out literally, so no placeholder inside the title
    // or a link text is ever filled in.
    auto handler = NewLandingPage("a { b: c; }", "svc{0}", c.links, "2.1");
    EXPECT_EQ(handler->Page(),
              "\n<!DOCTYPE html>\n<html>\n<head>\n"
              "    <meta charset=\"UTF-8\">\n"
              "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
              "    <link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n"
              "    <title>svc{0}</title>\n"
              "    <style>a { b: c; }</style>\n"
              "</head>\n<body>\n"
              "    <h1>svc{0}</h1>\n"
              "    <ul>\n    " +
                  c.items +
                  "\n    </ul>\n"
                  "    <p class=\"version\">Version: 2.1</p>\n"
                  "</body>\n</html>\n")
        << c.links.size() << " links";
  }
}

}  // namespace
}  // namespace skelvar::http
