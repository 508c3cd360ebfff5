/*
 * Checks that header names match whatever their letter case, across Add, single lookups, Values
 * and Set.
 */
#include "http/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_request.h"

namespace skelvar::http {
namespace {

TEST(HeadersTest, HeadersIgnoreLetterCase) {
  HttpRequest r;
  r.headers.Add("Accept-Encoding", "gzip");
  r.headers.Add("accept-encoding", "zstd");
  // Two values were added under names that differ only in case, and the single lookup gives the
  // first one.
  EXPECT_EQ(r.Header("ACCEPT-ENCODING"), "gzip");
  EXPECT_EQ(r.headers.Values("Accept-encoding"), (std::vector<std::string>{"gzip", "zstd"}));
  // A header that was never added reads as the empty string.
  EXPECT_EQ(r.Header("Accept"), "");
  r.headers.Set("ACCEPT-encoding", "identity");
  EXPECT_EQ(r.headers.Values("accept-encoding"), (std::vector<std::string>{"identity"}));
}

}  // namespace
}  // namespace skelvar::http
