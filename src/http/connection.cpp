/*
 * Cuts a request target down to its path and percent-decodes it for the connection's dispatch.
 */
#include "http/connection.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "common/percent_decode.h"

namespace skelvar::http::conn {

std::optional<std::string> DecodedPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  size_t scheme = target.find("://");
  if (scheme != std::string_view::npos && target.find('/') > scheme) {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // The caller answers a malformed escape with "400 Bad Request: invalid URI".
  skelvar::Result<std::string> path = PercentDecode(
      target, {.malformed = [](std::string_view) { return skelvar::Error::New("invalid URI"); }});
  if (!path.ok()) return std::nullopt;
  return std::move(*path);
}

}  // namespace skelvar::http::conn
