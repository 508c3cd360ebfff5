/*
 * Tests Router. Handle registers a pattern with its handler and returns an error for bad input. A
 * pattern ending in '/' covers its subtree, any other pattern matches only that exact path, and
 * the longest subtree wins. Paths that match nothing go to "/" when it is registered, and
 * otherwise get a plain 404.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "support/front_test_support.h"

namespace skelvar::http {
namespace {

using testing::Get;
using testing::RecordingWriter;

Handler Named(std::string name) {
  // Each handler writes its own pattern, so the body shows which pattern was chosen.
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
      {"/healthz/", "/"},  // exact patterns take no subtree
      {"/healthzz", "/"},
      {"/metrics", "/metrics"},
      {"/metrics/x", "/"},
      {"/favicon.ico", "/favicon.ico"},
      {"/", "/"},
      {"/index.html", "/"},
      {"/api/", "/api/"},
      {"/api/x/y", "/api/"},
      {"/api/v1/z", "/api/v1/"},  // the longest subtree wins
      {"/api", "/"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(router.Match(c.path), c.pattern) << c.path;
    RecordingWriter w;
    router.Serve(w, Get(c.path));
    // Serve sends the request to the same handler that Match names.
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

}  // namespace
}  // namespace skelvar::http
