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
#include <optional>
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
// (its id and its settler never change); whether it is open, its close listeners and the IO
// thread's working state change as the channel lives.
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

  // Any thread.
  // Registers `listener` for the channel's close; false when the channel has closed already.
  bool AddCloseListener(CloseListener listener) EXCLUDES(mu_);
  // Marks the channel closed and hands over the listeners to notify (IO thread).
  std::vector<CloseListener> TakeCloseListeners() EXCLUDES(mu_);

  // Between the broker's channel.open-ok and the channel's close; set by the IO thread.
  bool IsOpen() const { return open_.load(); }
  void MarkOpen() { open_.store(true); }
  void MarkClosed() { open_.store(false); }

  // IO thread only: the channel's working state, a plain record that no other thread reads
  // or writes (the handles reach it through closures they submit to the IO thread).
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

  std::atomic<bool> open_{false};

  // State below is protected by mu_.
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<CloseListener> listeners_ GUARDED_BY(mu_);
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

  // What the handshake negotiated.
  int channel_max() const { return channel_max_; }
  int frame_max() const { return frame_max_; }
  int heartbeat() const { return heartbeat_; }

  // Owned by the IO thread once it starts, which destroys it at its end.
  amqp_connection_state_t conn;

  // IO thread only: the connection's working state, a plain record that no other thread
  // reads or writes (other threads reach it through closures they submit).
  std::map<uint16_t, std::shared_ptr<ChannelState>> channels;
  bool closing = false;  // connection.close sent, waiting for close-ok
  std::shared_ptr<Waiter> close_waiter;
  bool done = false;
  AmqpClock::time_point last_input;

  // Any thread.
  // The id of the next channel to open; fails when the connection is closed or closing, or
  // the ids the broker allows are used up.
  Result<uint16_t> NextChannelId() EXCLUDES(mu_);
  // The connection has ended or a close was requested.
  bool IsClosed() EXCLUDES(mu_);
  // Bounds the wait for each broker answer from now on (none: unbounded).
  void SetDeadline(std::optional<AmqpClock::time_point> deadline);
  // Queues `fn` for the IO thread. False when the connection is closed.
  bool Submit(std::function<void()> fn) EXCLUDES(mu_);
  // Sends `method` on `ch` and waits for one of `replies` (none: for the send).
  Error Call(const std::shared_ptr<ChannelState>& ch, amqp_method_number_t method, void* args,
             std::vector<amqp_method_number_t> replies,
             std::function<void(const amqp_method_t&)> on_reply) EXCLUDES(mu_);
  // Waits for `waiter`, at most until the deadline when one is set. Past it the connection
  // is given up (its state is unknown once an answer is missing) and the caller gets a
  // time-out error naming `what`.
  Error Await(const std::shared_ptr<Waiter>& waiter, const char* what) EXCLUDES(mu_);
  // Queues the closing handshake; the waiter is released when the connection has ended.
  // Null when the connection is closed or a close was requested before.
  std::shared_ptr<Waiter> RequestClose() EXCLUDES(mu_);

  // IO thread.
  // The thread's body: nothing thrown leaves it.
  void Run() EXCLUDES(mu_);
  void Loop() EXCLUDES(mu_);
  void RunRequests() EXCLUDES(mu_);
  // The IO thread's last step: fails what is still queued and closes the socket.
  void Finish() EXCLUDES(mu_);
  void Dispatch(const amqp_frame_t& frame) EXCLUDES(mu_);
  void DispatchMethod(ChannelState& ch, const amqp_frame_t& frame) EXCLUDES(mu_);
  void CloseChannel(ChannelState& ch, const Error& reason) EXCLUDES(mu_);
  void Shutdown(const Error& reason) EXCLUDES(mu_);
  bool Send(uint16_t channel, amqp_method_number_t method, void* args) EXCLUDES(mu_);

 private:
  // Constant after construction.
  const int sockfd_;
  const int wake_fd_;  // eventfd: wakes the IO thread for requests
  const int channel_max_;
  const int frame_max_;
  const int heartbeat_;

  std::atomic<bool> wake_pending_{false};
  // Bounds the wait for each broker answer while set (steady-clock nanoseconds; 0 = none).
  std::atomic<int64_t> deadline_ns_{0};

  // State below is protected by mu_.
  Mutex mu_;
  std::deque<std::function<void()>> requests_ GUARDED_BY(mu_);  // run on the IO thread, in order
  bool closed_ GUARDED_BY(mu_) = false;           // the IO thread has ended or is ending
  bool close_requested_ GUARDED_BY(mu_) = false;  // Close() was called
  uint16_t next_channel_ GUARDED_BY(mu_) = 1;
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
