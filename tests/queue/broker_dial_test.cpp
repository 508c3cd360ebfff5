// Dialling the broker: login, negotiated values, heartbeats, and every way a dial fails,
// none of which may show a password.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
  auto conn = AmqpConnection::Dial(broker_->Uri());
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
  DialOptions options;
  options.heartbeat_seconds = 1;
  auto conn = AmqpConnection::Dial(broker_->Uri(), options);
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
  std::string uri = "amqp://guest:" + secret + "@127.0.0.1:" + std::to_string(broker_->port()) + "/";
  auto conn = AmqpConnection::Dial(uri);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text(), "Exception (403) Reason: \"username or password not allowed\"");

  LogCapture logs;
  auto config = MakeConfig(Name());
  config->RabbitMq.AmqpUrl = uri;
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
    ScopedEnv user(kAmqpUserEnv, "guest");
    ScopedEnv password(kAmqpPasswordEnv, "guest");
    auto conn = AmqpConnection::Dial(uri);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    (*conn)->Close();
  }
  {
    ScopedEnv user(kAmqpUserEnv, "guest");
    ScopedEnv password(kAmqpPasswordEnv, "wrong-env-secret");
    auto conn = AmqpConnection::Dial(uri);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().text(), "Exception (403) Reason: \"username or password not allowed\"");
  }
  {
    ScopedEnv user(kAmqpUserEnv, nullptr);
    ScopedEnv password(kAmqpPasswordEnv, nullptr);
    auto conn = AmqpConnection::Dial(uri);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().text(),
              "no credentials: the URI has no user information and SKELVAR_AMQP_USER is not set");
  }
}

TEST_F(DialTest, FailuresSurfaceAsFailedConnecting) {
  int closed_port = skelvar::testing::FreeLoopbackPort();
  const struct {
    std::string uri;
    std::string error;
  } cases[] = {
      {"http://guest:guest@127.0.0.1/",
       "failed connecting RabbitMQ: AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"amqp://guest:guest@127.0.0.1:" + std::to_string(closed_port) + "/",
       "failed connecting RabbitMQ: dial tcp 127.0.0.1:" + std::to_string(closed_port) +
           ": connect: connection refused"},
      {"amqp://guest:guest@127.0.0.1/ x", "failed connecting RabbitMQ: URI must not contain whitespace"},
      {"amqp://guest:guest@127.0.0.1:" + std::to_string(broker_->port()) + "/no-such-vhost",
       "failed connecting RabbitMQ: Exception (530) Reason: \"NOT_ALLOWED - vhost no-such-vhost "
       "not found\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto config = MakeConfig(Name());
    config->RabbitMq.AmqpUrl = c.uri;
    auto started = steady_clock::now();
    auto consumer = NewConsumerFromConfig(*config, nullptr);
    ASSERT_FALSE(consumer.ok());
    EXPECT_EQ(consumer.error().text(), c.error);
    // Refusals come back at once, not after the dial's time limit.
    EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(10));
  }
}

TEST_F(DialTest, TlsAgainstAPlainPortFailsInTheHandshake) {
  auto conn = AmqpConnection::Dial("amqps://guest:guest@127.0.0.1:" +
                                   std::to_string(broker_->port()) + "/");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text().rfind("dial tls 127.0.0.1:" + std::to_string(broker_->port()) + ": ", 0),
            0u)
      << conn.error().text();
}

// A peer that accepts the TCP connection (the kernel does, from the backlog) and never says
// a word: the opening handshake must give up at the dial's time limit.
TEST(DialTimeoutTest, SilentPeerIsBoundedByTheThirtySecondLimit) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  auto started = steady_clock::now();
  auto conn = AmqpConnection::Dial("amqp://guest:guest@127.0.0.1:" + std::to_string(port) + "/");
  auto took = steady_clock::now() - started;
  close(fd);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout (AMQP handshake)");
  EXPECT_EQ(conn.error().kind(), ErrorKind::kTimeout);
  // The limit is what ends it: not earlier, and not much later.
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(60));
}

}  // namespace
}  // namespace skelvar::queue::testing
