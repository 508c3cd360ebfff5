// Dialling the broker: login, negotiated values, heartbeats, and every way a dial fails,
// none of which may show a password.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stop_token>
#include <thread>
#include <vector>

#include "broker_support.h"

namespace skelvar::queue::testing {
namespace {

using std::chrono::steady_clock;

class DialTest : public BrokerTest {};

// A TCP black hole: the kernel accepts connections from the backlog, and nothing ever
// answers on them. With `full`, the backlog is filled first, so that a connect stays in
// SYN_SENT instead.
class BlackHole {
 public:
  explicit BlackHole(bool full = false) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, full ? 0 : 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; full && i < 3; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
    if (full) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~BlackHole() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  int port() const { return port_; }
  std::string Uri() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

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
  std::string uri = "amqp://guest:" + secret + "@127.0.0.1:" + std::to_string(broker_->port()) + "/";
  auto conn = amqp::AmqpConnection::Dial(uri);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text(), "Exception (403) Reason: \"username or password not allowed\"");

  LogCapture logs;
  auto config = MakeConfig(Name(), [&](TestConfigBuilder& k) {
    k.Set("rabbitmq.amqpurl", uri);
  });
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
      {"amqp://guest:guest@127.0.0.1/\nx", "failed connecting RabbitMQ: URI must not contain whitespace"},
      {"amqp://guest:guest@127.0.0.1:" + std::to_string(broker_->port()) + "/no-such-vhost",
       "failed connecting RabbitMQ: Exception (530) Reason: \"NOT_ALLOWED - vhost no-such-vhost "
       "not found\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto config = MakeConfig(Name(), [&](TestConfigBuilder& k) {
      k.Set("rabbitmq.amqpurl", c.uri);
    });
    auto started = steady_clock::now();
    auto consumer = NewConsumerFromConfig(*config, nullptr);
    ASSERT_FALSE(consumer.ok());
    EXPECT_EQ(consumer.error().text(), c.error);
    // Refusals come back at once, not after the dial's time limit.
    EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(10));
  }
}

std::string GuestUri(int port) {
  return "amqp://guest:guest@127.0.0.1:" + std::to_string(port) + "/";
}

std::string Address(int port) { return "127.0.0.1:" + std::to_string(port); }

// The lines of `logs` that hold `text`, in order, by their index.
std::vector<size_t> LinesWith(const LogCapture& logs, const std::string& text) {
  std::vector<size_t> at;
  std::vector<std::string> lines = logs.Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) at.push_back(i);
  }
  return at;
}

// From each start the dial goes on in list order, wrapping, and stops at the first node
// that answers; every failure before it is a warning, and no line shows user information.
TEST_F(DialTest, ListDialsFromTheStartUntilANodeAnswers) {
  const int dead1 = skelvar::testing::FreeLoopbackPort();
  const int dead2 = skelvar::testing::FreeLoopbackPort();
  const int live = broker_->port();
  auto uris = amqp::ParseAmqpURIList(GuestUri(dead1) + " " + GuestUri(live) + "\t" + GuestUri(dead2));
  ASSERT_TRUE(uris.ok()) << uris.error().text();
  ASSERT_EQ(uris->size(), 3u);
  const struct {
    size_t start;
    std::vector<int> refused;  // in the order they were tried
  } cases[] = {{0, {dead1}}, {1, {}}, {2, {dead2, dead1}}, {5, {dead2, dead1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    LogCapture logs;
    auto conn = dialFirstReachable(*uris, c.start, amqp::DialOptions{}, std::nullopt, log::Entry({}));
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
      EXPECT_NE(line.find("at " + Address(c.refused[i]) + ": dial tcp " +
                          Address(c.refused[i]) + ": connect: connection refused"),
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
  auto conn = dialFirstReachable(*single, 0, amqp::DialOptions{}, std::nullopt, log::Entry({}));
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_FALSE((*conn)->Close());
  EXPECT_TRUE(logs.All().empty()) << logs.All();
}

TEST_F(DialTest, ListWithEveryNodeDownFailsWithTheLastError) {
  const int dead1 = skelvar::testing::FreeLoopbackPort();
  const int dead2 = skelvar::testing::FreeLoopbackPort();
  auto uris = amqp::ParseAmqpURIList(GuestUri(dead1) + " " + GuestUri(dead2));
  ASSERT_TRUE(uris.ok()) << uris.error().text();
  for (size_t start : {0u, 1u}) {
    LogCapture logs;
    auto conn = dialFirstReachable(*uris, start, amqp::DialOptions{}, std::nullopt, log::Entry({}));
    ASSERT_FALSE(conn.ok());
    const int first = start == 0 ? dead1 : dead2;
    const int last = start == 0 ? dead2 : dead1;
    EXPECT_EQ(conn.error().text(),
              "dial tcp " + Address(last) + ": connect: connection refused");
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

// The cycle's set-up starts at a random entry: whatever it picks, it ends on the live node
// and declares the queue there. The second dead node is refused only from a start on
// itself, so a fixed start never shows it; over 24 cycles a random one misses it with odds
// of (2/3)^24, under one in 10,000.
TEST_F(DialTest, CycleReachesTheLiveNodeOfAListFromAnyStart) {
  const int dead1 = skelvar::testing::FreeLoopbackPort();
  const int dead2 = skelvar::testing::FreeLoopbackPort();
  std::string queue = Name();
  auto config = MakeConfig(queue, [&](TestConfigBuilder& k) {
    k.Set("rabbitmq.amqpurl",
          " " + GuestUri(dead1) + "  " + GuestUri(broker_->port()) + " " + GuestUri(dead2) + " ");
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
TEST_F(DialTest, ListWithABadEntryFailsBeforeDialling) {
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
    auto config = MakeConfig(Name(), [&](TestConfigBuilder& k) {
      k.Set("rabbitmq.amqpurl", c.list);
    });
    LogCapture logs;
    for (int i = 0; i < 4; ++i) {
      auto consumer = NewConsumerFromConfig(*config, nullptr);
      ASSERT_FALSE(consumer.ok());
      EXPECT_EQ(consumer.error().text(), c.error);
    }
    EXPECT_TRUE(LinesWith(logs, "Reached RabbitMQ").empty()) << logs.All();
  }
}

TEST_F(DialTest, TlsAgainstAPlainPortFailsInTheHandshake) {
  auto conn = amqp::AmqpConnection::Dial("amqps://guest:guest@127.0.0.1:" +
                                   std::to_string(broker_->port()) + "/");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text().rfind("dial tls 127.0.0.1:" + std::to_string(broker_->port()) + ": ", 0),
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

TEST(DialTimeoutTest, AttemptTimeIsAShareOfWhatIsLeft) {
  using std::chrono::milliseconds;
  const milliseconds limit = amqp::DialOptions{}.timeout;  // 30 s
  const struct {
    milliseconds left;
    size_t attempts_left;
    milliseconds want;
  } cases[] = {
      {milliseconds(9000), 2, milliseconds(4500)},   // an even share
      {milliseconds(9000), 1, milliseconds(9000)},   // the last one gets the rest
      {milliseconds(9000), 9, kMinAttemptTime},      // never below the floor...
      {milliseconds(2000), 3, milliseconds(2000)},   // ...but never past the deadline
      {milliseconds(120000), 2, limit},              // nor past the dial's own limit
      {milliseconds(0), 2, milliseconds(1)},         // past the deadline: fails at once
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AttemptTime(c.left, c.attempts_left, limit), c.want)
        << c.left.count() << " ms, " << c.attempts_left << " attempts";
  }
}

// A node that accepts and never answers, first in a list: with a deadline, its attempt
// gets its share only, and the healthy node after it is reached before the deadline.
TEST_F(DialTest, StalledNodeLeavesTimeForTheNodesAfterIt) {
  BlackHole hole;
  const int live = broker_->port();
  auto uris = amqp::ParseAmqpURIList(hole.Uri() + " " + GuestUri(live));
  ASSERT_TRUE(uris.ok()) << uris.error().text();
  LogCapture logs;
  auto deadline = steady_clock::now() + std::chrono::seconds(9);
  auto conn = dialFirstReachable(*uris, 0, amqp::DialOptions{}, deadline, log::Entry({}));
  ASSERT_TRUE(conn.ok()) << conn.error().text() << logs.All();
  EXPECT_LE(steady_clock::now(), deadline);
  EXPECT_FALSE((*conn)->Close());
  EXPECT_EQ(LinesWith(logs, "failed connecting RabbitMQ at " + Address(hole.port()) +
                                ": dial tcp " + Address(hole.port()) +
                                ": i/o timeout (AMQP handshake); trying the next URL")
                .size(),
            1u)
      << logs.All();
  EXPECT_EQ(LinesWith(logs, "Reached RabbitMQ at " + Address(live) + ".").size(), 1u)
      << logs.All();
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

// Once connected, the steps before the consumer runs (here the channel open) end when the
// stop is requested, even though the broker no longer answers.
TEST_F(DialTest, StopEndsAStepThatWaitsOnAStalledBroker) {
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
