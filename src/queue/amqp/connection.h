// AmqpConnection: the AMQP 0-9-1 client over rabbitmq-c. rabbitmq-c's connection state is
// not thread-safe and its RPC helpers read frames themselves, while the consumer uses one
// connection from several threads (the loop settles while the event wait cancels; a close
// can come from anywhere). So each connection has one IO thread that owns the rabbitmq-c
// state: it reads every frame and dispatches it (replies to the waiting caller, deliveries
// to the consumer's stream, close notices to the listeners) and serves heartbeats while
// idle. Other threads hand it requests and, for synchronous methods, wait for the answer.
//
// Thread-safe. The handle and its channels own the IO thread: dropping the last of them
// closes the connection and joins the thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "common/mutex.h"
#include "queue/amqp/channel.h"
#include "queue/amqp/credentials.h"
#include "queue/amqp/uri.h"

namespace skelvar::queue::amqp {

struct DialOptions {
  // Bounds the TCP connect, the TLS handshake and the AMQP opening handshake together.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  int heartbeat_seconds = 10;
  // Ends the dial at once (ErrStopping): the TCP connect and the login are cut short. An
  // amqps connect and TLS handshake run inside rabbitmq-c, which gives no way in: they end
  // at `timeout`, and the stop is seen right after.
  std::stop_token stop;
};

class IoThread;

class AmqpConnection : public Connection {
 public:
  // Parses `uri`, connects and logs in (PLAIN, locale "en_US", channel-max and frame-size
  // as the broker proposes). Errors never show the password.
  static Result<std::shared_ptr<AmqpConnection>> Dial(const std::string& uri,
                                                      const DialOptions& options = {});
  static Result<std::shared_ptr<AmqpConnection>> Dial(const AmqpURI& uri,
                                                      const DialOptions& options = {});

  explicit AmqpConnection(std::shared_ptr<IoThread> io);
  ~AmqpConnection() override;

  Result<std::shared_ptr<Channel>> OpenChannel();
  Error Close() override;
  bool IsClosed() const override;
  void SetStepBounds(std::optional<std::chrono::steady_clock::time_point> deadline,
                     std::stop_token stop) override EXCLUDES(bounds_mu_);
  void Abandon() override;

  // Negotiated values.
  int ChannelMax() const;
  int FrameMax() const;
  int Heartbeat() const;

 private:
  using StopCallback = std::stop_callback<std::function<void()>>;

  std::shared_ptr<IoThread> io_;
  Mutex bounds_mu_;
  std::unique_ptr<StopCallback> on_stop_ GUARDED_BY(bounds_mu_);
};

}  // namespace skelvar::queue::amqp
