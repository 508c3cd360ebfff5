// Internal to the AMQP client, not included by its users: the connection core that the IO
// thread runs (Core), what it shares with the channel handles about one channel
// (ChannelState), the waits of callers for the IO thread (Waiter, PendingCall), and the
// owner of the IO thread (IoThread).
//
// Who owns what, so that the IO thread is always joined and never by itself:
// - IoThread owns the std::thread and a Core. Only the user-facing handles hold it
//   (AmqpConnection, AmqpChannel); whoever drops the last of them closes the connection
//   and joins the thread.
// - The IO thread holds the Core (never an IoThread), so the closures it runs can name the
//   core by a plain pointer. Settlers hold the core weakly: a message may outlive it.
// - The IO thread runs no code of the client's users (a close notice wakes a Waker rather
//   than calling back), and nothing it holds owns a handle: the last IoThread reference is
//   therefore never dropped on the IO thread. A Core owns no thread, so dropping it is
//   safe on any thread.
#pragma once

#include <amqp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "queue/amqp/channel.h"

namespace skelvar::queue::amqp {

using AmqpClock = std::chrono::steady_clock;

class Core;

// A transport failure ends the connection; listeners see it as a frame error.
Error IoError(int status);

// One request a caller waits on until the IO thread finishes it. Thread-safe.
class Waiter {
 public:
  // The first call decides the result; later ones change nothing.
  void Finish(Error e) EXCLUDES(mu_);
  Error Wait() EXCLUDES(mu_);
  // False when `deadline` passed first.
  bool WaitUntil(AmqpClock::time_point deadline) EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  bool done_ GUARDED_BY(mu_) = false;
  Error error_ GUARDED_BY(mu_);
};

// A synchronous method sent and waiting for its reply. IO thread only.
struct PendingCall {
  std::vector<amqp_method_number_t> replies;
  std::shared_ptr<Waiter> waiter;
  // Runs on the IO thread with the reply, before the waiter is released.
  std::function<void(const amqp_method_t&)> on_reply;
};

// What the IO thread and the channel handles share about one channel. Built whole by Create
// (its id and its settler never change); `open`, the close listeners and the IO thread's
// state below change as the channel lives.
class ChannelState {
 public:
  // A channel `id` of the connection `core`, with the settler of the messages received on
  // it (defined with ChannelSettler, which holds the state and the core weakly).
  static std::shared_ptr<ChannelState> Create(uint16_t id, std::weak_ptr<Core> core);
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;

  uint16_t id() const { return id_; }
  // Settles on this channel; every message received on it carries it.
  const std::shared_ptr<Settler>& settler() const { return settler_; }

  std::atomic<bool> open{false};

  Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  std::vector<CloseListener> listeners GUARDED_BY(mu);

  // IO thread only: the channel's working state, which no other thread reads.
  std::deque<PendingCall> calls;
  std::map<std::string, std::shared_ptr<DeliveryStream>> consumers;
  bool assembling = false;
  bool have_header = false;
  uint64_t body_size = 0;
  ReceivedMessage partial;

 private:
  explicit ChannelState(uint16_t id) : id_(id) {}

  // Constant after construction (the settler is set by Create before the state is shared).
  const uint16_t id_;
  std::shared_ptr<Settler> settler_;
};

// A logged-in connection and everything its IO thread keeps about it.
class Core {
 public:
  // Takes over `conn`, logged in over the socket `sockfd`, and reads what the handshake
  // negotiated from it.
  Core(amqp_connection_state_t conn, int sockfd);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  // Frees what the IO thread did not (a core whose thread never ran).
  ~Core();

  // Constant after construction.
  const int sockfd;
  const int wake_fd;  // eventfd: wakes the IO thread for requests
  const int channel_max;
  const int frame_max;
  const int heartbeat;

  // Owned by the IO thread once it starts, which destroys it at its end.
  amqp_connection_state_t conn;

  Mutex mu;
  std::deque<std::function<void()>> requests GUARDED_BY(mu);  // run on the IO thread, in order
  bool closed GUARDED_BY(mu) = false;           // the IO thread has ended or is ending
  bool close_requested GUARDED_BY(mu) = false;  // Close() was called
  std::atomic<bool> wake_pending{false};
  // Bounds the wait for each broker answer while set (steady-clock nanoseconds; 0 = none).
  std::atomic<int64_t> deadline_ns{0};

  // IO thread only.
  std::map<uint16_t, std::shared_ptr<ChannelState>> channels;
  bool closing = false;  // connection.close sent, waiting for close-ok
  std::shared_ptr<Waiter> close_waiter;
  bool done = false;
  AmqpClock::time_point last_input;

  // Any thread.
  // The id of the next channel to open; fails when the connection is closed or closing, or
  // the ids the broker allows are used up.
  Result<uint16_t> NextChannelId() EXCLUDES(mu);
  // The connection has ended or a close was requested.
  bool IsClosed() EXCLUDES(mu);
  // Queues `fn` for the IO thread. False when the connection is closed.
  bool Submit(std::function<void()> fn) EXCLUDES(mu);
  // Sends `method` on `ch` and waits for one of `replies` (none: for the send).
  Error Call(const std::shared_ptr<ChannelState>& ch, amqp_method_number_t method, void* args,
             std::vector<amqp_method_number_t> replies,
             std::function<void(const amqp_method_t&)> on_reply) EXCLUDES(mu);
  // Waits for `waiter`, at most until the deadline when one is set. Past it the connection
  // is given up (its state is unknown once an answer is missing) and the caller gets a
  // time-out error naming `what`.
  Error Await(const std::shared_ptr<Waiter>& waiter, const char* what) EXCLUDES(mu);
  // Queues the closing handshake; the waiter is released when the connection has ended.
  // Null when the connection is closed or a close was requested before.
  std::shared_ptr<Waiter> RequestClose() EXCLUDES(mu);

  // IO thread.
  // The thread's body: nothing thrown leaves it.
  void Run() EXCLUDES(mu);
  void Loop() EXCLUDES(mu);
  void RunRequests() EXCLUDES(mu);
  // The IO thread's last step: fails what is still queued and closes the socket.
  void Finish() EXCLUDES(mu);
  void Dispatch(const amqp_frame_t& frame) EXCLUDES(mu);
  void DispatchMethod(ChannelState& ch, const amqp_frame_t& frame) EXCLUDES(mu);
  void CloseChannel(ChannelState& ch, const Error& reason) EXCLUDES(mu);
  void Shutdown(const Error& reason) EXCLUDES(mu);
  bool Send(uint16_t channel, amqp_method_number_t method, void* args) EXCLUDES(mu);

 private:
  uint16_t next_channel_ GUARDED_BY(mu) = 1;
};

// Owns the IO thread of one connection; see the file comment. Thread-safe.
class IoThread {
 public:
  // Starts the IO thread over a logged-in core.
  explicit IoThread(std::shared_ptr<Core> core);
  // Closes the connection if still open and joins the thread.
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  Core& core() const { return *core_; }
  const std::shared_ptr<Core>& shared_core() const { return core_; }

  // Closes the connection, waits for the broker's close-ok and joins the thread.
  Error Close() EXCLUDES(join_mu_);
  // Ends the connection without the handshake and joins the thread.
  void Abandon() EXCLUDES(join_mu_);

 private:
  void Join() EXCLUDES(join_mu_);

  const std::shared_ptr<Core> core_;
  Mutex join_mu_;
  std::thread thread_ GUARDED_BY(join_mu_);
};

}  // namespace skelvar::queue::amqp
