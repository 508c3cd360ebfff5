// The AMQP 0-9-1 client over rabbitmq-c. rabbitmq-c's connection state is not thread-safe
// and its RPC helpers read frames themselves, while the consumer uses one connection from
// several threads (the loop settles while the event wait cancels; a close can come from
// anywhere). So each connection has one thread that owns the rabbitmq-c state: it reads
// every frame and dispatches it (replies to the waiting caller, deliveries to the
// consumer's stream, close notices to the listeners) and serves heartbeats while idle.
// Other threads hand it requests and, for synchronous methods, wait for the answer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "queue/amqp_channel.h"
#include "queue/amqp_uri.h"

namespace skelvar::queue {

// A URI without user information logs in with these (no credentials are built in). When
// the user variable is unset the dial fails before any connection is made.
inline constexpr const char* kAmqpUserEnv = "SKELVAR_AMQP_USER";
inline constexpr const char* kAmqpPasswordEnv = "SKELVAR_AMQP_PASSWORD";

struct DialOptions {
  // Bounds the TCP connect, the TLS handshake and the AMQP opening handshake together.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  int heartbeat_seconds = 10;
};

class AmqpConnection : public Connection {
 public:
  // Parses `uri`, connects and logs in (PLAIN, locale "en_US", channel-max and frame-size
  // as the broker proposes). Errors never show the password.
  static Result<std::shared_ptr<AmqpConnection>> Dial(const std::string& uri,
                                                      const DialOptions& options = {});
  static Result<std::shared_ptr<AmqpConnection>> Dial(const AmqpURI& uri,
                                                      const DialOptions& options = {});

  ~AmqpConnection() override;

  Result<std::shared_ptr<Channel>> OpenChannel();
  Error Close() override;
  bool IsClosed() const override;
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;
  void Abandon() override;

  // Negotiated values.
  int ChannelMax() const;
  int FrameMax() const;
  int Heartbeat() const;

  struct Core;
  explicit AmqpConnection(std::shared_ptr<Core> core);

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace skelvar::queue
