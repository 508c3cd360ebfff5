// Checks the scrape URI given on the command line: an absolute http or https URI, parsed as
// strictly as an HTTP request target.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace skelvar::shell {

// The parsed parts of a request URI that callers look at.
struct RequestURI {
  std::string scheme;  // lower-cased; empty for a bare path
  std::string host;    // with the port, unescaped
  std::string path;    // unescaped; the opaque part for "scheme:rest" without "/"
  std::string raw_query;
};

// Go's url.ParseRequestURI: an absolute URI or an absolute path, no fragment splitting.
// Errors read like Go's: parse "TEXT": invalid URI for request (and the other net/url texts).
Result<RequestURI> ParseRequestURI(std::string_view text);

// "invalid URI format: %w" around a parse error; "unsupported scheme: %s" unless the scheme
// is http or https (empty for a bare path).
Error ValidateURI(std::string_view text);

}  // namespace skelvar::shell
