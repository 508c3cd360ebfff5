/*
 * Checks ValidateURI, which returns a false Error for an acceptable URI, and ParseRequestURI,
 * which splits a URI into parts. Only http and https are accepted, in any letter case. A text that
 * fails to parse is refused as "invalid URI format: " plus the parse error. One that parses with
 * another scheme is refused as "unsupported scheme: " plus the lowercased scheme, which is empty
 * when there is none.
 */
#include "shell/validate_uri.h"

#include <gtest/gtest.h>

namespace skelvar::shell {
namespace {

TEST(ValidateURI, AcceptsHttpAndHttps) {
  for (const char* uri :
       {"http://localhost:9090/metrics", "https://example.com", "HTTP://Example.com/",
        "http://user:pa%20ss@h:80/p?q=1#f", "http://[::1]:8080/", "http://[fe80::1%25en0]/",
        "http:opaque", "https://h/%41%42", "http://h?", "http://a/b c"}) {
    EXPECT_FALSE(ValidateURI(uri)) << uri << ": " << ValidateURI(uri).text();
  }
}

// localhost:9090 parses with localhost as its scheme, and /metrics and * parse with no scheme, so
// these reach the scheme check rather than a format error.
TEST(ValidateURI, RefusesWithGoMessages) {
  struct Case {
    const char* uri;
    const char* want;
  } cases[] = {
      {"", R"(invalid URI format: parse "": empty url)"},
      {"localhost", R"(invalid URI format: parse "localhost": invalid URI for request)"},
      {"example.com/metrics",
       R"(invalid URI format: parse "example.com/metrics": invalid URI for request)"},
      {":8080", R"(invalid URI format: parse ":8080": missing protocol scheme)"},
      {"http://a\nb",
       R"(invalid URI format: parse "http://a\nb": net/url: invalid control character in URL)"},
      {"http://h:port/",
       R"(invalid URI format: parse "http://h:port/": invalid port ":port" after host)"},
      {"http://[::1/", R"(invalid URI format: parse "http://[::1/": missing ']' in host)"},
      {"http://h%2f/", R"(invalid URI format: parse "http://h%2f/": invalid URL escape "%2f")"},
      {"http://h/%zz", R"(invalid URI format: parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(invalid URI format: parse "http://h/%4": invalid URL escape "%4")"},
      {"http://a b/",
       R"(invalid URI format: parse "http://a b/": invalid character " " in host name)"},
      {"http://us{er@h/",
       R"(invalid URI format: parse "http://us{er@h/": net/url: invalid userinfo)"},
      {"ftp://example.com/", "unsupported scheme: ftp"},
      {"FTP://example.com/", "unsupported scheme: ftp"},
      {"localhost:9090", "unsupported scheme: localhost"},
      {"/metrics", "unsupported scheme: "},
      {"*", "unsupported scheme: "},
      {"mailto:x@y", "unsupported scheme: mailto"},
  };
  for (const Case& c : cases) {
    Error err = ValidateURI(c.uri);
    ASSERT_TRUE(err) << c.uri;
    EXPECT_EQ(err.text(), c.want) << c.uri;
  }
}

// The format error wraps the parse error, which in turn wraps the bare reason, so cause() can be
// followed two levels down.
TEST(ValidateURI, FormatErrorsKeepTheParseErrorAsCause) {
  Error err = ValidateURI("nohost");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.cause().text(), R"(parse "nohost": invalid URI for request)");
  EXPECT_EQ(err.cause().cause().text(), "invalid URI for request");
}

// The scheme comes back lowercased, and the host keeps its case and port but not the user info.
// The path is unescaped (%20 becomes a space), and the query stays raw.
TEST(ParseRequestURI, SplitsTheParts) {
  auto uri = ParseRequestURI("HTTPS://u:p@Host:8443/a%20b?x=1");
  ASSERT_TRUE(uri.ok());
  EXPECT_EQ(uri->scheme, "https");
  EXPECT_EQ(uri->host, "Host:8443");
  EXPECT_EQ(uri->path, "/a b");
  EXPECT_EQ(uri->raw_query, "x=1");
}

}  // namespace
}  // namespace skelvar::shell
