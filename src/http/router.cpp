#include "http/router.h"

#include "http/plain_reply.h"

namespace skelvar::http {

Error Router::Handle(std::string pattern, Handler handler) {
  if (pattern.empty()) return Error::New("http: invalid pattern");
  if (pattern.front() != '/')
    return Error::New("http: invalid pattern " + pattern + ": it must begin with \"/\"");
  if (!handler) return Error::New("http: nil handler for pattern " + pattern);
  if (routes_.count(pattern)) return Error::New("http: multiple registrations for " + pattern);
  routes_.emplace(std::move(pattern), std::move(handler));
  return Error();
}

std::string Router::Match(std::string_view path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return it->first;
  // The longest subtree pattern that prefixes the path; "/" is the shortest of them all.
  std::string best;
  for (const auto& [pattern, handler] : routes_) {
    if (pattern.back() != '/' || pattern.size() <= best.size()) continue;
    if (path.substr(0, pattern.size()) == pattern) best = pattern;
  }
  // Paths that are not absolute (such as "*") go to "/" too.
  if (best.empty() && routes_.count("/")) return std::string("/");
  return best;
}

void Router::Serve(ResponseWriter& w, const HttpRequest& r) const {
  std::string pattern = Match(r.path);
  if (pattern.empty()) {
    PlainError(w, kPageNotFound);
    return;
  }
  routes_.find(pattern)->second(w, r);
}

}  // namespace skelvar::http
