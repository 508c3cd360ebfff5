// Shared pieces of the broker tests: the test broker fixture, a log capture, a recording
// decorator over a real Channel and a scriptable processor.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "consumer_config/config.h"
#include "consumer_config/test_config_builder.h"
#include "logging/logger.h"
#include "queue/amqp/connection.h"
#include "queue/consumer.h"
#include "queue/cycle_runner.h"
#include "queue/delivery.h"
#include "queue/topology.h"
#include "queue/uri_list_dial.h"
#include "support/rabbitmq.h"

namespace skelvar::queue::testing {

using consumer_config::Config;
using consumer_config::TestConfigBuilder;
using skelvar::testing::RabbitMq;

// Collects the service log's lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const EXCLUDES(mu_);
  // True when a line holds `message` (as written, or quoted as the plain layout quotes it).
  bool Has(const std::string& message) const;
  std::string All() const;

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Forwards to a real channel and records every method it is asked for, in order.
class RecordingChannel : public amqp::Channel {
 public:
  explicit RecordingChannel(std::shared_ptr<amqp::Channel> inner) : inner_(std::move(inner)) {}
  std::vector<std::string> calls;

  Error Qos(int count, int size, bool global) override;
  Result<amqp::QueueInfo> QueueDeclare(const std::string& name, bool durable, bool auto_delete,
                                       bool exclusive, bool no_wait,
                                       const amqp::Table& args) override;
  Error ExchangeDeclare(const std::string& name, const std::string& kind, bool durable,
                        bool auto_delete, bool internal, bool no_wait,
                        const amqp::Table& args) override;
  Error QueueBind(const std::string& name, const std::string& key, const std::string& exchange,
                  bool no_wait, const amqp::Table& args) override;
  Result<std::shared_ptr<amqp::DeliveryStream>> Consume(const std::string& queue,
                                                        const std::string& consumer, bool auto_ack,
                                                        bool exclusive, bool no_local, bool no_wait,
                                                        const amqp::Table& args) override;
  Error Cancel(const std::string& consumer, bool no_wait) override;
  std::shared_ptr<Handoff<Error>> NotifyClose(amqp::CloseListener listener) override;
  Error Ack(uint64_t tag, bool multiple) override;
  Error Nack(uint64_t tag, bool multiple, bool requeue) override;
  Error Reject(uint64_t tag, bool requeue) override;

 private:
  std::shared_ptr<amqp::Channel> inner_;
};

std::string DescribeTable(const amqp::Table& table);

// A TCP black hole: the kernel accepts connections from the backlog, and nothing ever
// answers on them. With `full`, the backlog is filled first, so that a connect stays in
// SYN_SENT instead.
class BlackHole {
 public:
  explicit BlackHole(bool full = false);
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  int port() const { return port_; }
  std::string Uri() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// An amqp URI with the guest login on a loopback port.
std::string GuestUri(int port);
// How the dial names a loopback port in its lines.
std::string Address(int port);
// The lines of `logs` that hold `text`, in order, by their index.
std::vector<size_t> LinesWith(const LogCapture& logs, const std::string& text);

// What the fake processor saw of one delivery.
struct Seen {
  std::string body;
  Info info;
  Properties properties;
  Error settle_error;
};

// Records each delivery and settles it with Ack (or as `handler` decides).
class FakeProcessor : public Processor {
 public:
  // Runs inside Process before the message is settled; may block. Its error is returned
  // by Process; settling is skipped when it returns an error.
  std::function<Error(Delivery&)> handler;
  // When false the message is not settled at all.
  bool settle = true;

  Error Process(Delivery& d) override EXCLUDES(mu_);
  std::vector<Seen> seen() const EXCLUDES(mu_);
  // Waits until `n` deliveries have entered Process.
  bool WaitForEntered(size_t n, std::chrono::seconds limit = std::chrono::seconds(20))
      EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  CondVar cv_{&mu_};
  std::vector<Seen> seen_ GUARDED_BY(mu_);
  size_t entered_ GUARDED_BY(mu_) = 0;
};

// Base of the tests that need the broker: fails (does not skip) when it cannot start.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // A name unique to this test, for queues and exchanges.
  std::string Name(const std::string& suffix = "") const;
  // A consumer configuration on the test broker, with the keys `configure` sets (a test
  // failure, and the defaults, when the reader refuses them).
  std::shared_ptr<Config> MakeConfig(
      const std::string& queue,
      const std::function<void(TestConfigBuilder&)>& configure = {}) const;
  // Waits until the queue holds `n` ready messages.
  ::testing::AssertionResult WaitForReady(const std::string& queue, uint32_t n) const;
  // Declares the queue and makes a consumer on it; null (and a failure) when that fails.
  std::shared_ptr<Consumer> MakeConsumer(
      const std::string& queue, std::shared_ptr<FakeProcessor> processor,
      const std::function<void(TestConfigBuilder&)>& configure = {}) const;
  // Publishes `count` messages with `body` to `queue` through the default exchange.
  void Publish(const std::string& queue, int count, const std::string& body = "m") const;

  RabbitMq* broker_ = nullptr;
  int run_ = 0;
};

}  // namespace skelvar::queue::testing
