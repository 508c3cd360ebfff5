#include <gtest/gtest.h>

#include "http/types.h"
#include "support/front_test_support.h"

namespace skelvar::http {
namespace {

using testing::Get;
using testing::RecordingWriter;

Handler Named(std::string name) {
  return [name](ResponseWriter& w, const HttpRequest&) { (void)w.Write(name); };
}

TEST(RouterTest, MatchesExactPathsSubtreesAndFallsBackToRoot) {
  Router router;
  for (const char* p : {"/healthz", "/metrics", "/", "/favicon.ico", "/api/", "/api/v1/"})
    ASSERT_FALSE(router.Handle(p, Named(p))) << p;

  struct Case {
    const char* path;
    const char* pattern;
  } cases[] = {
      {"/healthz", "/healthz"},
      {"/healthz/", "/"},           // exact patterns take no subtree
      {"/healthzz", "/"},
      {"/metrics", "/metrics"},
      {"/metrics/x", "/"},
      {"/favicon.ico", "/favicon.ico"},
      {"/", "/"},
      {"/index.html", "/"},
      {"/api/", "/api/"},
      {"/api/x/y", "/api/"},
      {"/api/v1/z", "/api/v1/"},    // the longest subtree wins
      {"/api", "/"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(router.Match(c.path), c.pattern) << c.path;
    RecordingWriter w;
    router.Serve(w, Get(c.path));
    EXPECT_EQ(w.body, c.pattern) << c.path;
  }
}

TEST(RouterTest, WithoutRootUnknownPathsGet404) {
  Router router;
  ASSERT_FALSE(router.Handle("/metrics", Named("m")));
  RecordingWriter w;
  router.Serve(w, Get("/other"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

TEST(RouterTest, RefusesBadPatterns) {
  Router router;
  ASSERT_FALSE(router.Handle("/metrics", Named("m")));
  struct Case {
    std::string pattern;
    bool with_handler;
  } cases[] = {{"", true}, {"metrics", true}, {"/metrics", true}, {"/x", false}};
  for (const auto& c : cases) {
    Error err = router.Handle(c.pattern, c.with_handler ? Named("x") : Handler());
    EXPECT_TRUE(err) << "pattern " << c.pattern;
  }
  // The refused duplicate did not replace the first handler.
  RecordingWriter w;
  router.Serve(w, Get("/metrics"));
  EXPECT_EQ(w.body, "m");
}

TEST(HttpTypesTest, PlainErrorAndFail) {
  RecordingWriter plain;
  PlainError(plain, "404 page not found", 404);
  EXPECT_EQ(plain.status, 404);
  EXPECT_EQ(plain.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(plain.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(plain.body, "404 page not found\n");

  RecordingWriter failed;
  HttpRequest r = Get("/metrics");
  Request req;
  req.Req = &r;
  req.Writer = &failed;
  req.Failure = Error::New("rate limited");
  req.Fail(429);
  EXPECT_EQ(failed.status, 429);
  EXPECT_EQ(failed.Header("Content-Type"), "text/html");
  EXPECT_EQ(failed.body, "rate limited");
}

TEST(HttpTypesTest, HeadersIgnoreLetterCase) {
  HttpRequest r;
  r.headers.Add("Accept-Encoding", "gzip");
  r.headers.Add("accept-encoding", "zstd");
  EXPECT_EQ(r.Header("ACCEPT-ENCODING"), "gzip");
  EXPECT_EQ(r.headers.Values("Accept-encoding"), (std::vector<std::string>{"gzip", "zstd"}));
  EXPECT_EQ(r.Header("Accept"), "");
  r.headers.Set("ACCEPT-encoding", "identity");
  EXPECT_EQ(r.headers.Values("accept-encoding"), (std::vector<std::string>{"identity"}));
}

}  // namespace
}  // namespace skelvar::http
