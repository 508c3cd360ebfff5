// The connection handle: who ends a connection's IO thread (the handles own it, and
// whatever the IO thread itself releases -- the listeners' notices and wakers, channel
// states, streams, messages -- never ends it from within, so the thread is always joined by
// another), and the bounds of the steps before the consumer runs.
#include <csignal>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "broker_support.h"

namespace skelvar::queue::testing {
namespace {

using namespace std::chrono_literals;

// A connection and channel whose close listener's waker only the listener holds.
struct Opened {
  std::shared_ptr<amqp::AmqpConnection> conn;
  std::shared_ptr<amqp::Channel> channel;
  std::shared_ptr<Handoff<Error>> notices = std::make_shared<Handoff<Error>>(1);
  std::weak_ptr<amqp::Waker> waker;
};

class LifetimeTest : public BrokerTest {
 protected:
  void Open(Opened* out) {
    auto conn = amqp::AmqpConnection::Dial(broker_->Uri());
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    out->conn = *conn;
    auto channel = out->conn->OpenChannel();
    ASSERT_TRUE(channel.ok()) << channel.error().text();
    out->channel = *channel;
    auto waker = std::make_shared<amqp::Waker>();
    out->waker = waker;
    out->channel->NotifyClose(amqp::CloseListener{out->notices, std::move(waker)});
  }
};

size_t ThreadCount() {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)task;
    ++n;
  }
  return n;
}

// A finished thread leaves /proc/self/task before it is joined, so this tells a thread that
// ended from one that is stuck.
::testing::AssertionResult ThreadsBackTo(size_t expected) {
  for (int i = 0; i < 200 && ThreadCount() != expected; ++i) std::this_thread::sleep_for(50ms);
  if (ThreadCount() == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ThreadCount() << " threads, expected " << expected;
}

// The handles go while a stream, a received message and a close notice live on, and the
// listener's waker is held by the IO thread alone: dropping the handles closes the
// connection and joins the thread at once; what is left fails cleanly.
TEST_F(LifetimeTest, DroppingTheHandlesJoinsTheThreadWhatEverOutlivesThem) {
  std::string queue = Name();
  ASSERT_FALSE(broker_->DeclareQueue(queue));
  skelvar::testing::PublishOptions options;
  options.routing_key = queue;
  ASSERT_FALSE(broker_->Publish(options, "m", 2));
  const size_t before = ThreadCount();

  Opened o;
  ASSERT_NO_FATAL_FAILURE(Open(&o));
  auto stream = o.channel->Consume(queue, "lifetime", false, false, false, false, amqp::Table{});
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  std::optional<amqp::ReceivedMessage> message = (*stream)->Receive();
  ASSERT_TRUE(message.has_value());
  ASSERT_EQ(ThreadCount(), before + 1);

  std::weak_ptr<amqp::AmqpConnection> handle = o.conn;
  o.channel.reset();
  o.conn.reset();
  EXPECT_TRUE(handle.expired());
  EXPECT_EQ(ThreadCount(), before);  // joined, not merely ended
  EXPECT_TRUE(o.waker.expired());    // released with the channel's listeners

  EXPECT_TRUE(o.notices->Closed());
  EXPECT_FALSE(o.notices->TryReceive().has_value());  // the close came from this side
  EXPECT_FALSE((*stream)->Receive().has_value());
  EXPECT_TRUE((*stream)->Lost());
  EXPECT_EQ(message->settler->Ack(message->delivery_tag, false).text(),
            "Exception (504) Reason: \"channel/connection is not open\"");
  EXPECT_TRUE(WaitForReady(queue, 2));
}

// The broker closes the connection: the IO thread releases the listeners (the waker it
// alone held among them), the channel states and the streams, and ends by itself; the
// handles, dropped later on another thread, join it.
TEST_F(LifetimeTest, BrokerCloseEndsTheThreadAndTheHandlesJoinIt) {
  const size_t before = ThreadCount();
  Opened o;
  ASSERT_NO_FATAL_FAILURE(Open(&o));

  ASSERT_FALSE(broker_->CloseAllConnections("lifetime"));
  std::optional<Error> notice = o.notices->ReceiveFor(20s);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->text(), "Exception (320) Reason: \"CONNECTION_FORCED - lifetime\"");
  EXPECT_TRUE(ThreadsBackTo(before));  // ended by itself, not yet joined
  EXPECT_TRUE(o.waker.expired());
  EXPECT_TRUE(o.conn->IsClosed());
  EXPECT_EQ(o.channel->Qos(1, 0, false).text(),
            "Exception (504) Reason: \"channel/connection is not open\"");
  // Dropped on a thread of the test, channel first: the last handle joins the thread.
  o.channel.reset();
  o.conn.reset();
  EXPECT_EQ(ThreadCount(), before);
}

using std::chrono::steady_clock;

// Once connected, the steps before the consumer runs (here the channel open) end when the
// stop is requested, even though the broker no longer answers.
TEST_F(LifetimeTest, StopEndsAStepThatWaitsOnAStalledBroker) {
  using namespace std::chrono_literals;
  auto conn = amqp::AmqpConnection::Dial(broker_->Uri());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  std::stop_source stop;
  (*conn)->SetStepBounds(std::nullopt, stop.get_token());
  ASSERT_FALSE(broker_->SignalNode(SIGSTOP));
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto started = steady_clock::now();
  auto channel = (*conn)->OpenChannel();
  auto took = steady_clock::now() - started;
  ASSERT_FALSE(broker_->SignalNode(SIGCONT));
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().text(), "the exporter is stopping");
  EXPECT_LT(took, 10s);
  EXPECT_TRUE((*conn)->IsClosed());
  // Given up, not closed: a close has nothing left to wait for.
  EXPECT_FALSE((*conn)->Close().ok());
}

}  // namespace
}  // namespace skelvar::queue::testing
