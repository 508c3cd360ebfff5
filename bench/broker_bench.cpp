// The broker layer against rabbitmq-c used directly, on the same throwaway broker in the
// same run (tests/support starts it):
//  1. set-up: connect, channel, QoS, queue.declare and close through NewConsumerFromConfig
//     and Consumer::Close, against the same sequence on rabbitmq-c (goal: <= 1.2x the time);
//  2. throughput: 20,000 messages through the delivery stream and the loop with a processor
//     that only acknowledges (prefetch 100), against amqp_consume_message with acks on the
//     same queue (goal: >= 0.8x the rate).
// Rounds alternate between the two sides; the medians are compared.
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "common/signal_hub.h"
#include "consumer_config/config.h"
#include "consumer_config/test_config_builder.h"
#include "logging/logger.h"
#include "queue/consumer.h"
#include "queue/cycle_runner.h"
#include "queue/delivery.h"
#include "support/rabbitmq.h"

namespace {

using Clock = std::chrono::steady_clock;
using skelvar::Error;
using skelvar::testing::RabbitMq;
namespace queue = skelvar::queue;

// Each set-up round times kSetupPerRound open-and-close cycles per side and keeps the mean per
// cycle; the 15 round means of each side then go to Median.
constexpr int kSetupRounds = 15;
constexpr int kSetupPerRound = 4;
constexpr int kMessages = 20000;
constexpr int kPrefetch = 100;
constexpr int kThroughputRounds = 3;

// Takes the vector by value, so sorting leaves the caller's copy alone; it needs a non-empty
// vector and picks the upper middle, e.g. index 7 of 15 or index 1 of 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads the reply to the last synchronous method on the connection, so it must be called straight
// after that method.
bool Ok(amqp_connection_state_t c, const char* what) {
  amqp_rpc_reply_t r = amqp_get_rpc_reply(c);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return true;
  std::fprintf(stderr, "baseline: %s failed\n", what);
  return false;
}

// The baseline connection: what a program on rabbitmq-c alone does for the same work.
amqp_connection_state_t RawOpen(int port, int prefetch) {
  // Any failure here ends the process without closing what was opened; a benchmark run has nothing
  // to recover.
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t* s = amqp_tcp_socket_new(c);
  if (amqp_socket_open(s, "127.0.0.1", port) != AMQP_STATUS_OK) {
    std::fprintf(stderr, "baseline: connect failed\n");
    std::exit(1);
  }
  amqp_rpc_reply_t r = amqp_login(c, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
  if (r.reply_type != AMQP_RESPONSE_NORMAL) std::exit(1);
  amqp_channel_open(c, 1);
  if (!Ok(c, "channel.open")) std::exit(1);
  // Sets the prefetch count on channel 1, with no byte limit; set-up uses 3 and the throughput run
  // uses kPrefetch.
  amqp_basic_qos(c, 1, 0, static_cast<uint16_t>(prefetch), 0);
  if (!Ok(c, "basic.qos")) std::exit(1);
  return c;
}

void RawClose(amqp_connection_state_t c) {
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
}

double BaselineSetup(int port, const std::string& queue) {
  auto start = Clock::now();
  for (int i = 0; i < kSetupPerRound; ++i) {
    amqp_connection_state_t c = RawOpen(port, 3);
    // Declares the queue as durable, not passive, not exclusive and not auto-delete. It must match
    // how our side declared the queue during the warm-up, or the broker refuses it.
    amqp_queue_declare(c, 1, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0, amqp_empty_table);
    if (!Ok(c, "queue.declare")) std::exit(1);
    RawClose(c);
  }
  // Mean seconds per cycle, e.g. 0.02 s for four cycles gives 0.005 s.
  return Seconds(Clock::now() - start) / kSetupPerRound;
}

double OurSetup(const skelvar::consumer_config::Config& config) {
  auto start = Clock::now();
  for (int i = 0; i < kSetupPerRound; ++i) {
    // No processor is given, because only connect, declare and close are timed.
    auto consumer = queue::NewConsumerFromConfig(config, nullptr);
    if (!consumer.ok()) {
      std::fprintf(stderr, "ours: %s\n", consumer.error().text().c_str());
      std::exit(1);
    }
    (*consumer)->Close();
  }
  return Seconds(Clock::now() - start) / kSetupPerRound;
}

// Acknowledges and counts; tells the bench when the last message went through.
class AckOnly : public queue::Processor {
 public:
  explicit AckOnly(int expected) : expected_(expected) {}
  Error Process(queue::Delivery& d) override {
    Error err = d.Ack();
    // Testing for equality rather than >= means set_value runs once only, which is all a promise
    // allows.
    if (++count_ == expected_) done_.set_value();
    return err;
  }
  std::future<void> Done() { return done_.get_future(); }

 private:
  int expected_;
  int count_ = 0;
  std::promise<void> done_;
};

void Fill(RabbitMq* broker, const std::string& queue) {
  skelvar::testing::PublishOptions options;
  options.routing_key = queue;
  // Publishes kMessages copies of a 64-byte body, routed by the queue's name.
  if (Error err = broker->Publish(options, std::string(64, 'm'), kMessages)) {
    std::fprintf(stderr, "publish: %s\n", err.text().c_str());
    std::exit(1);
  }
}

double BaselineRate(int port, const std::string& queue) {
  amqp_connection_state_t c = RawOpen(port, kPrefetch);
  // no_ack is 0, so every delivery needs the explicit ack below. The empty tag lets the broker
  // choose one.
  amqp_basic_consume(c, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0,
                     amqp_empty_table);
  if (!Ok(c, "basic.consume")) std::exit(1);
  auto start = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    amqp_envelope_t envelope;
    // Frees the buffers of the previous envelope before reading the next one, so memory stays flat
    // over 20,000 messages.
    amqp_maybe_release_buffers(c);
    amqp_rpc_reply_t r = amqp_consume_message(c, &envelope, nullptr, 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      std::fprintf(stderr, "baseline: consume failed\n");
      std::exit(1);
    }
    // Acknowledges one tag at a time, as AckOnly does, so both sides send the same number of acks.
    amqp_basic_ack(c, 1, envelope.delivery_tag, 0);
    amqp_destroy_envelope(&envelope);
  }
  // The clock starts after basic.consume, so connecting is not part of the rate.
  double rate = kMessages / Seconds(Clock::now() - start);
  RawClose(c);
  return rate;
}

double OurRate(const skelvar::consumer_config::Config& config) {
  auto processor = std::make_shared<AckOnly>(kMessages);
  std::future<void> done = processor->Done();
  auto consumer = queue::NewConsumerFromConfig(config, processor);
  if (!consumer.ok()) std::exit(1);
  auto start = Clock::now();
  // The lambda holds its own copy of *consumer for the cycle thread.
  auto cycle =
      std::async(std::launch::async, [c = *consumer] { return queue::RunConsumeCycle(c, {}); });
  // The rate is taken once the last ack is done. The stop request and the join come after it and
  // are not counted.
  done.wait();
  double rate = kMessages / Seconds(Clock::now() - start);
  (*consumer)->RequestStop();
  // Waits for the cycle thread to finish before the consumer and processor go out of scope.
  cycle.get();
  return rate;
}

}  // namespace

int main() {
  skelvar::SignalHub::BlockSignals();
  std::string why;
  RabbitMq* broker = RabbitMq::Get(&why);
  if (broker == nullptr) {
    std::fprintf(stderr, "broker_bench: %s\n", why.c_str());
    return 1;
  }
  // Our side formats its progress lines as the service does; they go nowhere here.
  skelvar::log::SetOutputForTesting([](std::string_view) {});

  const std::string queue_name = "broker-bench";
  skelvar::consumer_config::TestConfigBuilder keys;
  keys.Set("rabbitmq.amqpurl", broker->Uri()).Set("rabbitmq.queue", queue_name);
  auto built = keys.Build();
  if (!built.ok()) {
    std::fprintf(stderr, "broker_bench: %s\n", built.error().text().c_str());
    return 1;
  }
  const skelvar::consumer_config::Config& config = **built;

  std::vector<double> ours, base;
  // Its timing is thrown away. It also declares the queue, so the baseline's queue.declare finds
  // the queue already there.
  OurSetup(config);  // warm-up: the queue exists from here on
  for (int round = 0; round < kSetupRounds; ++round) {
    // Within each round the baseline runs first and ours second, so a drift in load reaches both
    // sides alike.
    base.push_back(BaselineSetup(broker->port(), queue_name));
    ours.push_back(OurSetup(config));
  }
  double setup_ours = Median(ours), setup_base = Median(base);
  std::printf("set-up   ours %.3f ms  rabbitmq-c %.3f ms  ratio %.2fx (goal <= 1.20x)\n",
              setup_ours * 1e3, setup_base * 1e3, setup_ours / setup_base);

  // The builder still holds the URL and queue set earlier; only the prefetch key is added.
  auto windowed = keys.Set("prefetch.count", std::to_string(kPrefetch)).Build();
  if (!windowed.ok()) {
    std::fprintf(stderr, "broker_bench: %s\n", windowed.error().text().c_str());
    return 1;
  }
  ours.clear();
  base.clear();
  for (int round = 0; round < kThroughputRounds; ++round) {
    // The queue is refilled before each side, because each side drains exactly kMessages.
    Fill(broker, queue_name);
    base.push_back(BaselineRate(broker->port(), queue_name));
    Fill(broker, queue_name);
    ours.push_back(OurRate(**windowed));
  }
  double rate_ours = Median(ours), rate_base = Median(base);
  std::printf("delivery ours %.0f msg/s  rabbitmq-c %.0f msg/s  ratio %.2fx (goal >= 0.80x)\n",
              rate_ours, rate_base, rate_ours / rate_base);
  broker->DeleteQueue(queue_name);
  RabbitMq::StopIfStarted();
  return 0;
}
