// The landing page served at "/": a small styled HTML page naming the service, linking to
// its endpoints and showing the version. It is rendered once at set-up, so every request
// is served the same bytes; every other path routed here gets a plain-text 404.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace skelvar::http {

class ResponseWriter;
struct HttpRequest;

struct LandingPageLinks {
  std::string Address;
  std::string Text;
};

// The template's input.
struct LandingPageConfig {
  std::string CSS;  // empty means the built-in style sheet
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

class LandingPageHandler {
 public:
  explicit LandingPageHandler(std::string page) : landingPage(std::move(page)) {}

  // "/" gets the page; any other path a 404 "404 page not found".
  void ServeHTTP(ResponseWriter& w, const HttpRequest& r) const;

  const std::string& Page() const { return landingPage; }

 private:
  std::string landingPage;
};

// Renders the page. An empty `css` selects the built-in style sheet. Fails only when the
// template cannot be parsed or executed.
Result<std::shared_ptr<LandingPageHandler>> NewLandingPage(std::string_view css,
                                                           std::string_view name,
                                                           std::vector<LandingPageLinks> links,
                                                           std::string_view version);

// The built-in style sheet.
std::string_view DefaultLandingPageCSS();

// Executes a page template over `data`: literal text, "{{.Field}}" of the config and
// "{{range .Links}}...{{end}}" with the link's fields inside. NewLandingPage uses it with the
// built-in template "landingPage".
Result<std::string> RenderLandingPage(std::string_view tmpl, const LandingPageConfig& data);

}  // namespace skelvar::http
