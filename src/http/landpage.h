// The landing page served at "/": a small styled HTML page naming the service, linking to
// its endpoints and showing the version. It is rendered once at set-up, so every request
// is served the same bytes; every other path routed here gets a plain-text 404.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace skelvar::http {

class ResponseWriter;
struct HttpRequest;

struct LandingPageLinks {
  std::string Address;
  std::string Text;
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

// Renders the page once; every request is then served those bytes. An empty `css` selects
// the built-in style sheet.
std::shared_ptr<LandingPageHandler> NewLandingPage(std::string_view css, std::string_view name,
                                                   const std::vector<LandingPageLinks>& links,
                                                   std::string_view version);

// The built-in style sheet.
std::string_view DefaultLandingPageCSS();

}  // namespace skelvar::http
