// Building a consumer from its configuration (NewConsumerFromConfig): the dial over the
// URI list, what each failure reports, what the consumer is given; and its event wait.
#include <chrono>
#include <stop_token>
#include <vector>

#include "broker_support.h"
#include "support/loopback.h"

namespace skelvar::queue::testing {
namespace {

using std::chrono::steady_clock;

class ConsumerTest : public BrokerTest {};

TEST_F(ConsumerTest, FailuresSurfaceAsFailedConnecting) {
  int closed_port = skelvar::testing::FreePort();
  const struct {
    std::string uri;
    std::string error;
  } cases[] = {
      {"http://guest:guest@127.0.0.1/",
       "failed connecting RabbitMQ: AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"amqp://guest:guest@127.0.0.1:" + std::to_string(closed_port) + "/",
       "failed connecting RabbitMQ: dial tcp 127.0.0.1:" + std::to_string(closed_port) +
           ": connect: connection refused"},
      {"amqp://guest:guest@127.0.0.1/\nx",
       "failed connecting RabbitMQ: URI must not contain whitespace"},
      {"amqp://guest:guest@127.0.0.1:" + std::to_string(broker_->port()) + "/no-such-vhost",
       "failed connecting RabbitMQ: Exception (530) Reason: \"NOT_ALLOWED - vhost no-such-vhost "
       "not found\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto config =
        MakeConfig(Name(), [&](TestConfigBuilder& k) { k.Set("rabbitmq.amqpurl", c.uri); });
    auto started = steady_clock::now();
    auto consumer = NewConsumerFromConfig(*config, nullptr);
    ASSERT_FALSE(consumer.ok());
    EXPECT_EQ(consumer.error().text(), c.error);
    // Refusals come back at once, not after the dial's time limit.
    EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(10));
  }
}

// The cycle's set-up starts at a random entry: whatever it picks, it ends on the live node
// and declares the queue there. The second dead node is refused only from a start on
// itself, so a fixed start never shows it; over 24 cycles a random one misses it with odds
// of (2/3)^24, under one in 10,000.
TEST_F(ConsumerTest, CycleReachesTheLiveNodeOfAListFromAnyStart) {
  const int dead1 = skelvar::testing::FreePort();
  const int dead2 = skelvar::testing::FreePort();
  std::string queue = Name();
  auto config = MakeConfig(queue, [&](TestConfigBuilder& k) {
    k.Set("rabbitmq.amqpurl",
          " " + GuestUri(dead1) + " " + GuestUri(broker_->port()) + " " + GuestUri(dead2) + " ");
  });
  LogCapture logs;
  constexpr size_t kCycles = 24;
  for (size_t i = 0; i < kCycles; ++i) {
    auto consumer = NewConsumerFromConfig(*config, nullptr);
    ASSERT_TRUE(consumer.ok()) << consumer.error().text();
    EXPECT_FALSE((*consumer)->Close());
  }
  EXPECT_EQ(LinesWith(logs, "Reached RabbitMQ at " + Address(broker_->port()) + ".").size(),
            kCycles);
  EXPECT_EQ(LinesWith(logs, "Connected.").size(), kCycles);
  EXPECT_TRUE(broker_->MessageCount(queue).ok());
  const size_t refused1 = LinesWith(logs, "at " + Address(dead1) + ": ").size();
  const size_t refused2 = LinesWith(logs, "at " + Address(dead2) + ": ").size();
  EXPECT_GT(refused2, 0u) << logs.All();
  // Every start but the live node's refuses the first dead node on its way.
  EXPECT_GE(refused1, refused2);
  EXPECT_LT(refused1, kCycles) << "the live node was never the start";
}

// Every entry of a list is checked before any is dialled: a bad one fails every cycle with
// the parser's message (the same as for a lone URL), though a good one could be reached.
TEST_F(ConsumerTest, ListWithABadEntryFailsBeforeDialling) {
  const std::string live = GuestUri(broker_->port());
  const struct {
    std::string list;
    std::string error;
  } cases[] = {
      {live + " http://guest:guest@127.0.0.1/",
       "failed connecting RabbitMQ: AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"garbage " + live,
       "failed connecting RabbitMQ: AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {live + " amqp://guest:guest@127.0.0.1:99999/",
       "failed connecting RabbitMQ: invalid port \":99999\" after host"},
      {live + " amqp://guest:guest@[::1/", "failed connecting RabbitMQ: missing ']' in host"},
      {live + " amqp://guest:gu%zzest@127.0.0.1/",
       "failed connecting RabbitMQ: invalid URL escape in the password of the URI"},
      {live + "\n" + live, "failed connecting RabbitMQ: URI must not contain whitespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto config =
        MakeConfig(Name(), [&](TestConfigBuilder& k) { k.Set("rabbitmq.amqpurl", c.list); });
    LogCapture logs;
    for (int i = 0; i < 4; ++i) {
      auto consumer = NewConsumerFromConfig(*config, nullptr);
      ASSERT_FALSE(consumer.ok());
      EXPECT_EQ(consumer.error().text(), c.error);
    }
    EXPECT_TRUE(LinesWith(logs, "Reached RabbitMQ").empty()) << logs.All();
  }
}

TEST_F(ConsumerTest, NewConsumerFromConfigLogsItsStepsAndFillsTheConsumer) {
  std::string queue = Name();
  auto config = MakeConfig(queue);
  LogCapture logs;
  auto processor = std::make_shared<FakeProcessor>();
  auto consumer = NewConsumerFromConfig(*config, processor);
  ASSERT_TRUE(consumer.ok()) << consumer.error().text();
  EXPECT_EQ((*consumer)->Queue(), queue);
  EXPECT_EQ((*consumer)->Tag(), config->ConsumerTag());
  EXPECT_EQ((*consumer)->Processor(), processor);
  EXPECT_FALSE((*consumer)->canceled());
  for (const char* step : {"Connecting RabbitMQ...", "Connected.", "Opening channel...", "Done."}) {
    EXPECT_TRUE(logs.Has(step)) << step;
  }
  EXPECT_FALSE((*consumer)->Close());
  // No connection: nothing to close.
  EXPECT_FALSE(Consumer(nullptr, nullptr, "", "", nullptr, log::Entry({}), nullptr).Close());
}

TEST(ConsumerEventsTest, CloseNoticeWithoutValueEndsWithoutError) {
  Consumer consumer(nullptr, nullptr, "", "", nullptr, log::Entry({}), nullptr);
  Handoff<Error> notices(1), report(1);
  notices.Close();
  std::stop_source scope;
  EXPECT_FALSE(consumer.TEST_handleConsumeEvents(scope.get_token(), notices, report));
}

}  // namespace
}  // namespace skelvar::queue::testing
