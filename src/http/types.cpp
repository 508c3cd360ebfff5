/*
 * Implements the header list, the two error replies and the path router declared in types.h.
 * Headers keeps its fields in one vector, in arrival order, and finds names by a case-insensitive
 * scan. Router keeps its patterns in a sorted map: Match picks one, and Serve calls that pattern's
 * handler or answers 404 through PlainError.
 */
#include "http/types.h"

#include <algorithm>

#include "common/ascii.h"

namespace skelvar::http {

using ascii::EqualFold;

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Every field whose name folds equal is removed first, so Set("content-type", v) after
  // Add("Content-Type", u) leaves one field, last in order and spelled as Set gave it.
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
  fields_.emplace_back(std::move(name), std::move(value));
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    // First match wins. An absent header and an empty value both give empty text; Has tells them
    // apart.
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

ResponseWriter::~ResponseWriter() = default;

void Request::Fail(int status) {
  Writer->SetHeader("Content-Type", "text/html");
  Writer->WriteHeader(status);
  (void)Writer->Write(Failure.text());
}

void PlainError(ResponseWriter& w, std::string_view message, int status) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

Error Router::Handle(std::string pattern, Handler handler) {
  if (pattern.empty()) return Error::New("http: invalid pattern");
  if (pattern.front() != '/')
    return Error::New("http: invalid pattern " + pattern + ": it must begin with \"/\"");
  if (!handler) return Error::New("http: nil handler for pattern " + pattern);
  // Patterns compare exactly here, so "/a" and "/a/" may both be registered.
  if (routes_.count(pattern)) return Error::New("http: multiple registrations for " + pattern);
  routes_.emplace(std::move(pattern), std::move(handler));
  return Error();
}

std::string Router::Match(std::string_view path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return it->first;
  // The longest subtree pattern that prefixes the path; "/" is the shortest of them all.
  std::string best;
  for (const auto& [pattern, handler] : routes_) {
    // The size test makes the result independent of map order: for "/api/v1/x" with "/", "/api/"
    // and "/api/v1/" registered, "/api/v1/" wins.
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
    PlainError(w, "404 page not found", 404);
    return;
  }
  routes_.find(pattern)->second(w, r);
}

}  // namespace skelvar::http
