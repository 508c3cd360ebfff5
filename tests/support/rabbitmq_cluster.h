// A throwaway three-node RabbitMQ cluster on loopback for the tests of one binary: each node
// is started as the single-node fixture starts its broker (own node name, AMQP port,
// distribution port and directory), all with one Erlang cookie, then joined to the first
// with `rabbitmqctl join_cluster`. Started on first use, stopped when the binary ends;
// Require-style callers fail with the reason when it cannot start, never skip.
//
// Every rabbitmqctl call boots an Erlang VM (2-3 s), so the fixture makes few: inspection
// goes over AMQP to a node whose application runs.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "support/rabbitmq.h"

namespace skelvar::testing {

class RabbitMqCluster {
 public:
  static constexpr int kNodes = 3;

  // The binary's cluster, started on first call. Null (with the reason in *why) when it
  // cannot be started.
  static RabbitMqCluster* Get(std::string* why);
  // For the gtest main: stops every node if the cluster was started.
  static void StopIfStarted();

  RabbitMq& node(int i) { return *nodes_[static_cast<size_t>(i)]; }
  const RabbitMq& node(int i) const { return *nodes_[static_cast<size_t>(i)]; }
  // Every node's URI, blank-separated, in node order.
  std::string Uris() const;
  // The index of the node named `name` (as rabbitmqctl prints it), or -1.
  int IndexOf(const std::string& name) const;

  // `rabbitmqctl stop_app` / `start_app` on node i: its clients lose their connections and
  // its port stops answering, while the node stays a cluster member.
  Error StopApp(int i);
  Error StartApp(int i);
  bool app_running(int i) const { return running_[static_cast<size_t>(i)]; }
  // Starts the application of every node stopped with StopApp (a test that failed halfway
  // must not leave the next one a smaller cluster).
  Error Restore();

  // A node whose application runs, for publishing and inspection.
  const RabbitMq& Live() const;
  // rabbitmqctl ARGS against a node whose application runs.
  Result<std::string> Ctl(const std::vector<std::string>& args) const { return Live().Ctl(args); }
  // `columns` of `rabbitmqctl list_queues` for `queue` (for a quorum queue "type" and
  // "leader" among them), or an error when it is not listed.
  Result<std::vector<std::string>> QueueColumns(const std::string& queue,
                                                const std::vector<std::string>& columns) const;

 private:
  RabbitMqCluster() = default;
  Error Start();
  void Stop();

  std::array<std::unique_ptr<RabbitMq>, kNodes> nodes_;
  std::array<bool, kNodes> running_{};
};

}  // namespace skelvar::testing
