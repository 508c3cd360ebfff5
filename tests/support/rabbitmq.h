// A throwaway RabbitMQ for the tests of one binary: started on first use (scripts/rabbitmq.sh
// on a free AMQP port and a free distribution port, in a temp directory) and stopped when
// the binary ends. Tests that need it call Require(), which fails the test with the reason
// when the broker cannot start: broker tests never skip silently. This is the one way the
// tests and benchmarks start a broker (RabbitMqCluster starts its nodes through it).
//
// It also talks to the broker behind the code under test: publishing (straight on
// rabbitmq-c, so the client under test is not its own witness), deleting and inspecting
// queues, and running rabbitmqctl.
#pragma once

#include <amqp.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace skelvar::testing {

struct PublishOptions {
  std::string exchange;     // "" = the default exchange
  std::string routing_key;  // the queue name for the default exchange
};

class RabbitMq {
 public:
  RabbitMq(const RabbitMq&) = delete;
  RabbitMq& operator=(const RabbitMq&) = delete;

  // The binary's broker, started on first call. Null (with the reason in *why) when it
  // cannot be started.
  static RabbitMq* Get(std::string* why);
  // Get for a test: null after failing the calling test (non-fatally) with the reason.
  static RabbitMq* Require();
  // For the gtest main: stops the broker if one was started.
  static void StopIfStarted();

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // amqp://guest:guest@127.0.0.1:PORT/
  std::string Uri() const;
  // The Erlang node name scripts/rabbitmq.sh gives the node.
  std::string NodeName() const;

  // rabbitmqctl ARGS against this node; its standard output, or an error with its output.
  Result<std::string> Ctl(const std::vector<std::string>& args) const;

  // Publishes `count` copies of `body` over one connection of our own, with `properties`
  // (none when null).
  Error Publish(const PublishOptions& options, const std::string& body, int count = 1,
                const amqp_basic_properties_t* properties = nullptr) const;
  // Publishes each of `bodies` in turn and returns once the broker has confirmed them all
  // (publisher confirms: a quorum queue confirms only what a majority has written).
  Error PublishAll(const PublishOptions& options, const std::vector<std::string>& bodies,
                   const amqp_basic_properties_t* properties = nullptr) const;

  Error DeclareQueue(const std::string& queue) const;
  // A durable queue with arguments (x-queue-type, x-delivery-limit, ...): text or integer.
  using QueueArguments = std::vector<std::pair<std::string, std::variant<std::string, int64_t>>>;
  Error DeclareQueue(const std::string& queue, const QueueArguments& arguments) const;
  Error DeclareExchange(const std::string& exchange, const std::string& type) const;
  Error Bind(const std::string& queue, const std::string& exchange,
             const std::string& routing_key) const;
  // Takes one message off `queue` (acknowledged): its body, or nullopt when the queue is
  // empty.
  Result<std::optional<std::string>> Get(const std::string& queue) const;
  Error DeleteQueue(const std::string& queue) const;
  Error PurgeQueue(const std::string& queue) const;
  // Ready messages of the queue (passive declare), or an error when it does not exist.
  Result<uint32_t> MessageCount(const std::string& queue) const;

  // The Erlang pids of the broker's client connections (for close_connection).
  Result<std::vector<std::string>> ConnectionPids() const;
  // Forces every client connection closed with `reason` (reply code 320).
  Error CloseAllConnections(const std::string& reason) const;
  // Sends `signal` to the node's Erlang VM (SIGSTOP stalls the broker with its sockets
  // open, SIGCONT resumes it).
  Error SignalNode(int signal) const;

 private:
  friend class RabbitMqCluster;
  RabbitMq() = default;
  // `cookie`, when given, is written as the node's Erlang cookie before it starts, so that
  // nodes started with the same one can form a cluster.
  Error Start(const std::string& cookie = "");
  void Stop();

  int port_ = 0;
  int dist_port_ = 0;
  std::string dir_;
  bool started_ = false;
};

// Runs `argv` with an empty signal mask and default dispositions; its exit status and
// combined output.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult RunCommand(const std::vector<std::string>& argv);

}  // namespace skelvar::testing
