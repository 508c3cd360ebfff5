#include "http/plain_reply.h"

#include <gtest/gtest.h>

#include "support/front_test_support.h"

namespace skelvar::http {
namespace {

using testing::RecordingWriter;

// Both forms answer in plain text, the message followed by a line break; a canned reply
// gives its own status and text.
TEST(PlainReplyTest, PlainErrorAnswersInPlainText) {
  struct Case {
    const char* name;
    void (*answer)(ResponseWriter&);
    int status;
    const char* body;
  } cases[] = {
      {"message and status", [](ResponseWriter& w) { PlainError(w, "404 page not found", 404); },
       404, "404 page not found\n"},
      {"canned reply", [](ResponseWriter& w) { PlainError(w, kHeadTooLarge); }, 431,
       "431 Request Header Fields Too Large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter plain;
    c.answer(plain);
    EXPECT_EQ(plain.status, c.status);
    EXPECT_EQ(plain.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(plain.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(plain.body, c.body);
  }
}

}  // namespace
}  // namespace skelvar::http
