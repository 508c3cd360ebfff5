#include "http/landpage.h"

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <vector>

#include "http/http_request.h"
#include "http/plain_reply.h"
#include "http/response_writer.h"

namespace skelvar::http {

namespace {

// The page, with the list items in {links}. Values go in exactly as given (no HTML
// escaping): they come from the service itself, never from a request.
constexpr std::string_view kPage = R"(
<!DOCTYPE html>
<html>
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <link rel="icon" type="image/x-icon" href="/favicon.ico">
    <title>{name}</title>
    <style>{css}</style>
</head>
<body>
    <h1>{name}</h1>
    <ul>
    {links}
    </ul>
    <p class="version">Version: {version}</p>
</body>
</html>
)";

// One list item, indented as the page's first rendering put it.
constexpr std::string_view kLinkItem = R"(
        <li><a href="{}">{}</a></li>
    )";

// One rule of the style sheet. The sheet states every rule twice: first the still form,
// then the same rule again with its looping animation added, so a browser that drops the
// animated block (or a reader of the first block) still gets the full layout.
struct StyleRule {
  std::string_view selector;
  std::string_view still;     // declarations of both blocks
  std::string_view animated;  // declarations only the second block adds
};

// Animations move the individual `translate` and `scale` properties, so the hover
// `transform` of a card or a link composes with its loop instead of being overridden by it.
constexpr StyleRule kStyleRules[] = {
    {"body",
     "font-family: Arial, sans-serif; font-size: 18px; line-height: 1.8; color: #fff; "
     "text-align: center; --c1: #6e7dff; --c2: #00b5e2; "
     "background: linear-gradient(45deg, #6e7dff, #00b5e2); margin: 0; padding: 0; "
     "display: flex; flex-direction: column; justify-content: center; align-items: center; "
     "min-height: 100vh;",
     "background: linear-gradient(45deg, var(--c1), var(--c2)); "
     "animation: gradientSwap 8s ease-in-out infinite alternate;"},
    {"h1",
     "font-size: 4.5em; font-weight: bold; color: #fff; margin: 0; overflow-wrap: anywhere; "
     "text-shadow: 2px 4px 12px rgba(0, 0, 0, 0.3);",
     "animation: rise 3s ease-in-out infinite;"},
    {"h2", "font-size: 2.5em; font-weight: bold; color: #fff; margin: 20px 0;", ""},
    {"ul",
     "list-style: none; padding: 0; margin: 50px 0; width: 100%; display: flex; "
     "flex-direction: column; align-items: center;",
     ""},
    {"li",
     "width: 80%; max-width: 600px; box-sizing: border-box; margin: 15px 0; padding: 25px; "
     "font-size: 1.6em; border-radius: 20px; background: rgba(255, 255, 255, 0.15); "
     "backdrop-filter: blur(10px); -webkit-backdrop-filter: blur(10px); "
     "transition: transform 0.4s ease, box-shadow 0.4s ease;",
     "animation: rise 10s ease-in-out infinite;"},
    {"li:hover",
     "transform: translateY(-5px) scale(1.05); box-shadow: 0 12px 30px rgba(0, 0, 0, 0.25);", ""},
    {"a",
     "display: inline-block; color: #fff; font-weight: bold; font-size: 1.5em; "
     "text-decoration: none; padding: 12px 25px; border-radius: 12px; "
     "background: rgba(255, 255, 255, 0.1); "
     "transition: background 0.4s ease, transform 0.4s ease;",
     "animation: pulse 3s ease-in-out infinite;"},
    {"a:hover", "background: rgba(255, 255, 255, 0.25); transform: scale(1.1);", ""},
    {"p", "font-size: 1.5em; color: #e0e0e0; max-width: 800px; margin: 10px auto;", ""},
    {".version", "font-size: 1.3em; color: #f0f0f0; margin-top: 50px;", ""},
    {"button",
     "font-size: 1.2em; color: #fff; background: rgba(255, 255, 255, 0.15); border: none; "
     "border-radius: 12px; padding: 12px 25px; cursor: pointer; "
     "transition: background 0.4s ease, transform 0.4s ease;",
     ""},
    {"button:hover", "background: rgba(255, 255, 255, 0.25); transform: scale(1.05);", ""},
};

constexpr std::string_view kKeyframes = R"(
@property --c1 { syntax: '<color>'; inherits: false; initial-value: #6e7dff; }
@property --c2 { syntax: '<color>'; inherits: false; initial-value: #00b5e2; }
@keyframes gradientSwap {
    from { --c1: #6e7dff; --c2: #00b5e2; }
    to { --c1: #00b5e2; --c2: #6e7dff; }
}
@keyframes rise {
    0%, 100% { translate: 0 0; }
    50% { translate: 0 -10px; }
}
@keyframes pulse {
    0%, 100% { scale: 1; }
    50% { scale: 1.05; }
}
)";

constexpr std::string_view kNarrowScreen = R"(
@media (max-width: 768px) {
    h1 { font-size: 3.5em; }
    li { width: 90%; font-size: 1.4em; }
}
)";

std::string BuildStyleSheet() {
  std::string out = "\n";
  for (const auto& rule : kStyleRules)
    fmt::format_to(std::back_inserter(out), "{} {{ {} }}\n", rule.selector, rule.still);
  out += kNarrowScreen;
  out += kKeyframes;
  for (const auto& rule : kStyleRules) {
    std::string decls(rule.still);
    if (!rule.animated.empty()) decls.append(" ").append(rule.animated);
    fmt::format_to(std::back_inserter(out), "{} {{ {} }}\n", rule.selector, decls);
  }
  out += kNarrowScreen;
  return out;
}

}  // namespace

std::string_view DefaultLandingPageCSS() {
  static const std::string kCss = BuildStyleSheet();
  return kCss;
}

std::shared_ptr<LandingPageHandler> NewLandingPage(std::string_view css, std::string_view name,
                                                   const std::vector<LandingPageLinks>& links,
                                                   std::string_view version) {
  std::string items;
  for (const LandingPageLinks& link : links)
    fmt::format_to(std::back_inserter(items), kLinkItem, link.Address, link.Text);
  return std::make_shared<LandingPageHandler>(fmt::format(
      kPage, fmt::arg("name", name), fmt::arg("css", css.empty() ? DefaultLandingPageCSS() : css),
      fmt::arg("links", items), fmt::arg("version", version)));
}

void LandingPageHandler::ServeHTTP(ResponseWriter& w, const HttpRequest& r) const {
  if (r.path != "/") {
    PlainError(w, kPageNotFound);
    return;
  }
  w.SetHeader("Content-Type", "text/html; charset=UTF-8");
  w.WriteHeader(200);
  (void)w.Write(landingPage);
}

}  // namespace skelvar::http
