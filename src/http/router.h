// Matches the request path against the registered patterns: exact match first, then the
// longest pattern ending in "/" that prefixes the path; everything else goes to "/".
// Patterns are registered before serving; Serve and Match may then run on many threads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/handler.h"

namespace skelvar::http {

class Router {
 public:
  // Refuses an empty pattern, one not beginning with "/", a repeated pattern, or a missing
  // handler.
  skelvar::Error Handle(std::string pattern, Handler handler);
  // Answers 404 "404 page not found" when nothing (not even "/") takes the path.
  void Serve(ResponseWriter& w, const HttpRequest& r) const;
  // The pattern that takes `path`, or empty text.
  std::string Match(std::string_view path) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace skelvar::http
