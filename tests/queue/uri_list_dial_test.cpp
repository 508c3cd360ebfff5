// Dialling a list of broker URIs: the order of the attempts, what each failure logs, and
// the share of the time left that each attempt gets.
#include <chrono>
#include <vector>

#include "broker_support.h"
#include "support/loopback.h"

namespace skelvar::queue::testing {
namespace {

using std::chrono::steady_clock;

class UriListDialTest : public BrokerTest {};

// From each start the dial goes on in list order, wrapping, and stops at the first node
// that answers; every failure before it is a warning, and no line shows user information.
TEST_F(UriListDialTest, ListDialsFromTheStartUntilANodeAnswers) {
  const int dead1 = skelvar::testing::FreePort();
  const int dead2 = skelvar::testing::FreePort();
  const int live = broker_->port();
  auto uris =
      amqp::ParseAmqpURIList(GuestUri(dead1) + " " + GuestUri(live) + "\t" + GuestUri(dead2));
  ASSERT_TRUE(uris.ok()) << uris.error().text();
  ASSERT_EQ(uris->size(), 3u);
  const struct {
    size_t start;
    std::vector<int> refused;  // in the order they were tried
  } cases[] = {{0, {dead1}}, {1, {}}, {2, {dead2, dead1}}, {5, {dead2, dead1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    LogCapture logs;
    auto conn =
        DialFirstReachable(*uris, c.start, amqp::DialOptions{}, std::nullopt, log::Entry({}));
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    EXPECT_FALSE((*conn)->Close());
    const std::vector<std::string> lines = logs.Lines();
    std::vector<size_t> reached = LinesWith(logs, "Reached RabbitMQ at " + Address(live) + ".");
    ASSERT_EQ(reached.size(), 1u) << logs.All();
    EXPECT_NE(lines[reached[0]].find("level=info"), std::string::npos) << logs.All();
    std::vector<size_t> warnings = LinesWith(logs, "failed connecting RabbitMQ at ");
    ASSERT_EQ(warnings.size(), c.refused.size()) << logs.All();
    for (size_t i = 0; i < c.refused.size(); ++i) {
      const std::string& line = lines[warnings[i]];
      EXPECT_NE(line.find("level=warning"), std::string::npos) << line;
      EXPECT_NE(line.find("at " + Address(c.refused[i]) + ": dial tcp " + Address(c.refused[i]) +
                          ": connect: connection refused"),
                std::string::npos)
          << line;
      EXPECT_LT(warnings[i], reached[0]);
    }
    EXPECT_EQ(logs.All().find("guest"), std::string::npos) << logs.All();
  }
  // A single URL keeps a cycle's lines as they were: no node to name, no warning.
  auto single = amqp::ParseAmqpURIList(GuestUri(live));
  ASSERT_TRUE(single.ok());
  LogCapture logs;
  auto conn = DialFirstReachable(*single, 0, amqp::DialOptions{}, std::nullopt, log::Entry({}));
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_FALSE((*conn)->Close());
  EXPECT_TRUE(logs.All().empty()) << logs.All();
}

TEST_F(UriListDialTest, ListWithEveryNodeDownFailsWithTheLastError) {
  const int dead1 = skelvar::testing::FreePort();
  const int dead2 = skelvar::testing::FreePort();
  auto uris = amqp::ParseAmqpURIList(GuestUri(dead1) + " " + GuestUri(dead2));
  ASSERT_TRUE(uris.ok()) << uris.error().text();
  for (size_t start : {0u, 1u}) {
    LogCapture logs;
    auto conn = DialFirstReachable(*uris, start, amqp::DialOptions{}, std::nullopt, log::Entry({}));
    ASSERT_FALSE(conn.ok());
    const int first = start == 0 ? dead1 : dead2;
    const int last = start == 0 ? dead2 : dead1;
    EXPECT_EQ(conn.error().text(), "dial tcp " + Address(last) + ": connect: connection refused");
    // The last failure is the error, not a warning as well.
    EXPECT_EQ(LinesWith(logs, "failed connecting RabbitMQ at ").size(), 1u) << logs.All();
    EXPECT_EQ(LinesWith(logs, "at " + Address(first) + ": ").size(), 1u) << logs.All();
    EXPECT_TRUE(LinesWith(logs, "Reached RabbitMQ").empty()) << logs.All();
  }

  // Through the cycle's set-up, from a random start: one of the two refusals, wrapped as a
  // single URL's is, and nothing reached.
  auto config = MakeConfig(Name(), [&](TestConfigBuilder& k) {
    k.Set("rabbitmq.amqpurl", GuestUri(dead1) + " " + GuestUri(dead2));
  });
  LogCapture logs;
  auto consumer = NewConsumerFromConfig(*config, nullptr);
  ASSERT_FALSE(consumer.ok());
  const std::string refused1 =
      "failed connecting RabbitMQ: dial tcp " + Address(dead1) + ": connect: connection refused";
  const std::string refused2 =
      "failed connecting RabbitMQ: dial tcp " + Address(dead2) + ": connect: connection refused";
  EXPECT_TRUE(consumer.error().text() == refused1 || consumer.error().text() == refused2)
      << consumer.error().text();
  EXPECT_TRUE(LinesWith(logs, "Reached RabbitMQ").empty()) << logs.All();
}

TEST(AttemptTimeTest, AttemptTimeIsAShareOfWhatIsLeft) {
  using std::chrono::milliseconds;
  const milliseconds limit = amqp::DialOptions{}.timeout;  // 30 s
  const struct {
    milliseconds left;
    size_t attempts_left;
    milliseconds want;
  } cases[] = {
      {milliseconds(9000), 2, milliseconds(4500)},  // an even share
      {milliseconds(9000), 1, milliseconds(9000)},  // the last one gets the rest
      {milliseconds(9000), 9, kMinAttemptTime},     // never below the floor...
      {milliseconds(2000), 3, milliseconds(2000)},  // ...but never past the deadline
      {milliseconds(120000), 2, limit},             // nor past the dial's own limit
      {milliseconds(0), 2, milliseconds(1)},        // past the deadline: fails at once
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AttemptTime(c.left, c.attempts_left, limit), c.want)
        << c.left.count() << " ms, " << c.attempts_left << " attempts";
  }
}

// A node that accepts and never answers, first in a list: with a deadline, its attempt
// gets its share only, and the healthy node after it is reached before the deadline.
TEST_F(UriListDialTest, StalledNodeLeavesTimeForTheNodesAfterIt) {
  BlackHole hole;
  const int live = broker_->port();
  auto uris = amqp::ParseAmqpURIList(hole.Uri() + " " + GuestUri(live));
  ASSERT_TRUE(uris.ok()) << uris.error().text();
  LogCapture logs;
  auto deadline = steady_clock::now() + std::chrono::seconds(9);
  auto conn = DialFirstReachable(*uris, 0, amqp::DialOptions{}, deadline, log::Entry({}));
  ASSERT_TRUE(conn.ok()) << conn.error().text() << logs.All();
  EXPECT_LE(steady_clock::now(), deadline);
  EXPECT_FALSE((*conn)->Close());
  EXPECT_EQ(LinesWith(logs, "failed connecting RabbitMQ at " + Address(hole.port()) +
                                ": dial tcp " + Address(hole.port()) +
                                ": i/o timeout (AMQP handshake); trying the next URL")
                .size(),
            1u)
      << logs.All();
  EXPECT_EQ(LinesWith(logs, "Reached RabbitMQ at " + Address(live) + ".").size(), 1u) << logs.All();
}

}  // namespace
}  // namespace skelvar::queue::testing
