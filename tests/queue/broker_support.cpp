#include "broker_support.h"

#include <fmt/format.h>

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
                                                 bool auto_delete, bool exclusive, bool no_wait,
                                                 const amqp::Table& args) {
  calls.push_back(fmt::format("queue.declare {} durable={} auto_delete={} exclusive={} "
                              "no_wait={} args={}",
                              name, durable, auto_delete, exclusive, no_wait, DescribeTable(args)));
  return inner_->QueueDeclare(name, durable, auto_delete, exclusive, no_wait, args);
}

Error RecordingChannel::ExchangeDeclare(const std::string& name, const std::string& kind,
                                        bool durable, bool auto_delete, bool internal,
                                        bool no_wait, const amqp::Table& args) {
  calls.push_back(fmt::format("exchange.declare {} type={} durable={} auto_delete={} "
                              "internal={} no_wait={} args={}",
                              name, kind, durable, auto_delete, internal, no_wait,
                              DescribeTable(args)));
  return inner_->ExchangeDeclare(name, kind, durable, auto_delete, internal, no_wait, args);
}

Error RecordingChannel::QueueBind(const std::string& name, const std::string& key,
                                  const std::string& exchange, bool no_wait, const amqp::Table& args) {
  calls.push_back(fmt::format("queue.bind {} key={} exchange={} no_wait={} args={}", name,
                              GoQuote(key), exchange, no_wait, DescribeTable(args)));
  return inner_->QueueBind(name, key, exchange, no_wait, args);
}

Result<std::shared_ptr<amqp::DeliveryStream>> RecordingChannel::Consume(
    const std::string& queue, const std::string& consumer, bool auto_ack, bool exclusive,
    bool no_local, bool no_wait, const amqp::Table& args) {
  calls.push_back(fmt::format("basic.consume {} auto_ack={} exclusive={} no_local={} "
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
  std::string why;
  broker_ = RabbitMq::Get(&why);
  ASSERT_NE(broker_, nullptr) << "the test broker could not be started: " << why;
}

std::string BrokerTest::Name(const std::string& suffix) const {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name =
      fmt::format("{}.{}.{}{}", info->test_suite_name(), info->name(), run_, suffix);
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
  return ::testing::AssertionFailure() << queue << " holds " << last << " ready messages, not "
                                       << n;
}

}  // namespace skelvar::queue::testing
