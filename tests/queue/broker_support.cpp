#include "broker_support.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/strings.h"

namespace skelvar::queue::testing {

LogCapture::LogCapture() {
  log::SetOutputForTesting([this](std::string_view line) {
    MutexLock lock(&mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { log::SetOutputForTesting(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  MutexLock lock(&mu_);
  return lines_;
}

bool LogCapture::Has(const std::string& message) const {
  std::string quoted = GoQuote(message);
  for (const std::string& line : Lines()) {
    if (line.find(quoted) != std::string::npos || line.find(message) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string LogCapture::All() const {
  std::string out;
  for (const std::string& line : Lines()) out += line + "\n";
  return out;
}

std::string DescribeTable(const amqp::Table& table) {
  std::string out = "{";
  for (const amqp::TableEntry& e : table) {
    if (out.size() > 1) out += ", ";
    if (const int32_t* i = std::get_if<int32_t>(&e.value)) {
      out += fmt::format("{}:I:{}", e.key, *i);
    } else {
      out += fmt::format("{}:S:{}", e.key, std::get<std::string>(e.value));
    }
  }
  return out + "}";
}

Error RecordingChannel::Qos(int count, int size, bool global) {
  calls.push_back(fmt::format("basic.qos count={} size={} global={}", count, size, global));
  return inner_->Qos(count, size, global);
}

Result<amqp::QueueInfo> RecordingChannel::QueueDeclare(const std::string& name, bool durable,
                                                       bool auto_delete, bool exclusive,
                                                       bool no_wait, const amqp::Table& args) {
  calls.push_back(
      fmt::format("queue.declare {} durable={} auto_delete={} exclusive={} "
                  "no_wait={} args={}",
                  name, durable, auto_delete, exclusive, no_wait, DescribeTable(args)));
  return inner_->QueueDeclare(name, durable, auto_delete, exclusive, no_wait, args);
}

Error RecordingChannel::ExchangeDeclare(const std::string& name, const std::string& kind,
                                        bool durable, bool auto_delete, bool internal, bool no_wait,
                                        const amqp::Table& args) {
  calls.push_back(
      fmt::format("exchange.declare {} type={} durable={} auto_delete={} "
                  "internal={} no_wait={} args={}",
                  name, kind, durable, auto_delete, internal, no_wait, DescribeTable(args)));
  return inner_->ExchangeDeclare(name, kind, durable, auto_delete, internal, no_wait, args);
}

Error RecordingChannel::QueueBind(const std::string& name, const std::string& key,
                                  const std::string& exchange, bool no_wait,
                                  const amqp::Table& args) {
  calls.push_back(fmt::format("queue.bind {} key={} exchange={} no_wait={} args={}", name,
                              GoQuote(key), exchange, no_wait, DescribeTable(args)));
  return inner_->QueueBind(name, key, exchange, no_wait, args);
}

Result<std::shared_ptr<amqp::DeliveryStream>> RecordingChannel::Consume(
    const std::string& queue, const std::string& consumer, bool auto_ack, bool exclusive,
    bool no_local, bool no_wait, const amqp::Table& args) {
  calls.push_back(
      fmt::format("basic.consume {} auto_ack={} exclusive={} no_local={} "
                  "no_wait={} args={}",
                  queue, auto_ack, exclusive, no_local, no_wait, DescribeTable(args)));
  return inner_->Consume(queue, consumer, auto_ack, exclusive, no_local, no_wait, args);
}

Error RecordingChannel::Cancel(const std::string& consumer, bool no_wait) {
  calls.push_back(fmt::format("basic.cancel no_wait={}", no_wait));
  return inner_->Cancel(consumer, no_wait);
}

std::shared_ptr<Handoff<Error>> RecordingChannel::NotifyClose(amqp::CloseListener listener) {
  return inner_->NotifyClose(std::move(listener));
}

Error RecordingChannel::Ack(uint64_t tag, bool multiple) {
  calls.push_back(fmt::format("basic.ack {} multiple={}", tag, multiple));
  return inner_->Ack(tag, multiple);
}

Error RecordingChannel::Nack(uint64_t tag, bool multiple, bool requeue) {
  calls.push_back(fmt::format("basic.nack {} multiple={} requeue={}", tag, multiple, requeue));
  return inner_->Nack(tag, multiple, requeue);
}

Error RecordingChannel::Reject(uint64_t tag, bool requeue) {
  calls.push_back(fmt::format("basic.reject {} requeue={}", tag, requeue));
  return inner_->Reject(tag, requeue);
}

Error FakeProcessor::Process(Delivery& d) {
  Seen s;
  s.body = std::string(d.Body());
  s.info = d.Info();
  s.properties = d.Properties();
  {
    MutexLock lock(&mu_);
    ++entered_;
  }
  cv_.SignalAll();
  Error err = handler ? handler(d) : Error();
  if (!err && settle) s.settle_error = d.Ack();
  {
    MutexLock lock(&mu_);
    seen_.push_back(std::move(s));
  }
  cv_.SignalAll();
  return err;
}

std::vector<Seen> FakeProcessor::seen() const {
  MutexLock lock(&mu_);
  return seen_;
}

bool FakeProcessor::WaitForEntered(size_t n, std::chrono::seconds limit) {
  const auto deadline = CondVar::Clock::now() + limit;
  MutexLock lock(&mu_);
  while (entered_ < n) {
    if (!cv_.WaitUntil(deadline)) return entered_ >= n;
  }
  return true;
}

void BrokerTest::SetUp() {
  // Repeated runs (--gtest_repeat) must not meet the queues of earlier ones.
  static std::atomic<int> runs{0};
  run_ = ++runs;
  broker_ = RabbitMq::Require();
  ASSERT_NE(broker_, nullptr);
}

std::string BrokerTest::Name(const std::string& suffix) const {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = fmt::format("{}.{}.{}{}", info->test_suite_name(), info->name(), run_, suffix);
  for (char& c : name) {
    if (c == '/') c = '-';
  }
  return name;
}

std::shared_ptr<Config> BrokerTest::MakeConfig(
    const std::string& queue, const std::function<void(TestConfigBuilder&)>& configure) const {
  TestConfigBuilder keys;
  keys.Set("rabbitmq.amqpurl", broker_->Uri()).Set("rabbitmq.queue", queue);
  if (configure) configure(keys);
  auto config = keys.Build();
  if (!config.ok()) {
    ADD_FAILURE() << "the test's configuration does not load: " << config.error().text();
    return std::make_shared<Config>();
  }
  return *config;
}

::testing::AssertionResult BrokerTest::WaitForReady(const std::string& queue, uint32_t n) const {
  uint32_t last = 0;
  for (int i = 0; i < 200; ++i) {
    auto count = broker_->MessageCount(queue);
    if (!count.ok()) return ::testing::AssertionFailure() << count.error().text();
    last = *count;
    if (last == n) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ::testing::AssertionFailure()
         << queue << " holds " << last << " ready messages, not " << n;
}

std::shared_ptr<Consumer> BrokerTest::MakeConsumer(
    const std::string& queue, std::shared_ptr<FakeProcessor> processor,
    const std::function<void(TestConfigBuilder&)>& configure) const {
  auto config = MakeConfig(queue, configure);
  auto consumer = NewConsumerFromConfig(*config, std::move(processor));
  EXPECT_TRUE(consumer.ok()) << consumer.error().text();
  return consumer.ok() ? *consumer : nullptr;
}

void BrokerTest::Publish(const std::string& queue, int count, const std::string& body) const {
  skelvar::testing::PublishOptions options;
  options.routing_key = queue;
  ASSERT_FALSE(broker_->Publish(options, body, count));
}

BlackHole::BlackHole(bool full) {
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

BlackHole::~BlackHole() {
  for (int c : fillers_) close(c);
  close(fd_);
}

std::string BlackHole::Uri() const {
  return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/";
}

std::string GuestUri(int port) {
  return "amqp://guest:guest@127.0.0.1:" + std::to_string(port) + "/";
}

std::string Address(int port) { return "127.0.0.1:" + std::to_string(port); }

std::vector<size_t> LinesWith(const LogCapture& logs, const std::string& text) {
  std::vector<size_t> at;
  std::vector<std::string> lines = logs.Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) at.push_back(i);
  }
  return at;
}

}  // namespace skelvar::queue::testing
