// Dialling the broker: login, negotiated values, heartbeats, and every way a dial fails,
// none of which may show a password.
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "broker_support.h"

namespace skelvar::queue::testing {
namespace {

using std::chrono::steady_clock;

class DialTest : public BrokerTest {};

// Sets or clears an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST_F(DialTest, NegotiatesWithTheBrokerAndClosesOnce) {
  auto conn = amqp::AmqpConnection::Dial(broker_->Uri());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_EQ((*conn)->Heartbeat(), 10);
  // RabbitMQ's own proposals: frame-size 131072, channel-max 2047.
  EXPECT_EQ((*conn)->FrameMax(), 131072);
  EXPECT_EQ((*conn)->ChannelMax(), 2047);
  auto channel = (*conn)->OpenChannel();
  ASSERT_TRUE(channel.ok()) << channel.error().text();
  EXPECT_FALSE((*conn)->Close());
  EXPECT_TRUE((*conn)->IsClosed());
  Error again = (*conn)->Close();
  EXPECT_EQ(again.text(), "Exception (504) Reason: \"channel/connection is not open\"");
  EXPECT_EQ((*channel)->Qos(1, 0, false).text(), again.text());
}

TEST_F(DialTest, ServesHeartbeatsWhileIdle) {
  // With a one-second heartbeat the broker drops a silent peer after about two seconds.
  amqp::DialOptions options;
  options.heartbeat_seconds = 1;
  auto conn = amqp::AmqpConnection::Dial(broker_->Uri(), options);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  ASSERT_EQ((*conn)->Heartbeat(), 1);
  auto channel = (*conn)->OpenChannel();
  ASSERT_TRUE(channel.ok());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_FALSE((*conn)->IsClosed());
  EXPECT_FALSE((*channel)->Qos(5, 0, false));
}

TEST_F(DialTest, RefusedCredentialsNeverShowThePassword) {
  const std::string secret = "n0t-the-Passw0rd";
  std::string uri =
      "amqp://guest:" + secret + "@127.0.0.1:" + std::to_string(broker_->port()) + "/";
  auto conn = amqp::AmqpConnection::Dial(uri);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text(), "Exception (403) Reason: \"username or password not allowed\"");

  LogCapture logs;
  auto config = MakeConfig(Name(), [&](TestConfigBuilder& k) { k.Set("rabbitmq.amqpurl", uri); });
  auto consumer = NewConsumerFromConfig(*config, nullptr);
  ASSERT_FALSE(consumer.ok());
  EXPECT_EQ(consumer.error().text(),
            "failed connecting RabbitMQ: Exception (403) Reason: \"username or password not "
            "allowed\"");
  EXPECT_EQ(logs.All().find(secret), std::string::npos) << logs.All();
  EXPECT_TRUE(logs.Has("Connecting RabbitMQ..."));
}

TEST_F(DialTest, UriWithoutUserInformationUsesTheCredentialSetting) {
  std::string uri = "amqp://127.0.0.1:" + std::to_string(broker_->port());
  {
    ScopedEnv user(amqp::kAmqpUserEnv, "guest");
    ScopedEnv password(amqp::kAmqpPasswordEnv, "guest");
    auto conn = amqp::AmqpConnection::Dial(uri);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    (*conn)->Close();
  }
  {
    ScopedEnv user(amqp::kAmqpUserEnv, "guest");
    ScopedEnv password(amqp::kAmqpPasswordEnv, "wrong-env-secret");
    auto conn = amqp::AmqpConnection::Dial(uri);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().text(), "Exception (403) Reason: \"username or password not allowed\"");
  }
  {
    ScopedEnv user(amqp::kAmqpUserEnv, nullptr);
    ScopedEnv password(amqp::kAmqpPasswordEnv, nullptr);
    auto conn = amqp::AmqpConnection::Dial(uri);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().text(),
              "no credentials: the URI has no user information and SKELVAR_AMQP_USER is not set");
  }
}

TEST_F(DialTest, TlsAgainstAPlainPortFailsInTheHandshake) {
  auto conn = amqp::AmqpConnection::Dial(
      "amqps://guest:guest@127.0.0.1:" + std::to_string(broker_->port()) + "/");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(
      conn.error().text().rfind("dial tls 127.0.0.1:" + std::to_string(broker_->port()) + ": ", 0),
      0u)
      << conn.error().text();
}

// A peer that accepts the TCP connection (the kernel does, from the backlog) and never says
// a word: the opening handshake must give up at the dial's time limit.
TEST(DialTimeoutTest, SilentPeerIsBoundedByTheThirtySecondLimit) {
  BlackHole hole;
  const int port = hole.port();
  auto started = steady_clock::now();
  auto conn = amqp::AmqpConnection::Dial(hole.Uri());
  auto took = steady_clock::now() - started;
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout (AMQP handshake)");
  EXPECT_EQ(conn.error().kind(), ErrorKind::kTimeout);
  // The limit is what ends it: not earlier, and not much later.
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(60));
}

// The service's stop ends a dial that waits on its broker at once, wherever it waits: in
// the TCP connect, in the login; and a stop that came first starts nothing. (Without it
// each of these would wait the dial's 30 s; the bound below only keeps a hang from
// holding the suite.)
TEST(DialTimeoutTest, StopEndsAStalledDialAtOnce) {
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    bool full_backlog;  // the connect stalls, not the login
    bool stop_first;
  } cases[] = {
      {"stalled login", false, false},
      {"stalled connect", true, false},
      {"stop before the dial", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlackHole hole(c.full_backlog);
    std::stop_source stop;
    if (c.stop_first) stop.request_stop();
    amqp::DialOptions options;
    options.stop = stop.get_token();
    std::jthread stopper([&stop] {
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    auto started = steady_clock::now();
    auto conn = amqp::AmqpConnection::Dial(hole.Uri(), options);
    auto took = steady_clock::now() - started;
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().text(), "the exporter is stopping");
    EXPECT_LT(took, 10s);
  }
}

}  // namespace
}  // namespace skelvar::queue::testing
