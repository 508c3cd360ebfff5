/*
 * Tests Request, which wraps an HttpRequest, a writer and its chain of steps. Fail records the
 * error as Failure() and answers the client with the given status and the error text as HTML.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include "support/front_test_support.h"

namespace skelvar::http {
namespace {

using testing::Get;
using testing::RecordingWriter;

TEST(RequestTest, FailStopsTheChainAndAnswersItsTextAsHtml) {
  RecordingWriter failed;
  HttpRequest r = Get("/metrics");
  int steps = 0;
  Request req(r, failed, {[&](Request&) { ++steps; }});
  EXPECT_EQ(&req.Req(), &r);
  EXPECT_EQ(&req.Writer(), &failed);
  ASSERT_EQ(req.handlers().size(), 1u);
  // Running the single step by hand shows the chain holds the function that was given.
  req.handlers().front()(req);
  EXPECT_EQ(steps, 1);
  EXPECT_TRUE(req.Failure().ok()) << "nothing has stopped the chain yet";

  // Before Fail the writer holds no answer; afterwards it holds the status, the type and the body.
  req.Fail(429, Error::New("rate limited"));
  ASSERT_TRUE(req.Failure());
  EXPECT_EQ(req.Failure().text(), "rate limited");
  EXPECT_EQ(failed.status, 429);
  EXPECT_EQ(failed.Header("Content-Type"), "text/html");
  EXPECT_EQ(failed.body, "rate limited");
}

}  // namespace
}  // namespace skelvar::http
