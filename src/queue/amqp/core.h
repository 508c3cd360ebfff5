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

// What the IO thread and the channel handles share about one channel.
struct ChannelState {
  uint16_t id = 0;  // set before the state is shared
  std::atomic<bool> open{false};
  // Set before the state is shared; settles on this channel.
  std::shared_ptr<Settler> settler;

  Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  std::vector<CloseListener> listeners GUARDED_BY(mu);

  // IO thread only.
  std::deque<PendingCall> calls;
  std::map<std::string, std::shared_ptr<DeliveryStream>> consumers;
  bool assembling = false;
  bool have_header = false;
  uint64_t body_size = 0;
  ReceivedMessage partial;
};

struct Core {
  // Set before the IO thread starts, then owned by it (others only read the negotiated
  // values).
  amqp_connection_state_t conn = nullptr;
  int sockfd = -1;
  int wake_fd = -1;
  int channel_max = 0;
  int frame_max = 0;
  int heartbeat = 0;

  Mutex mu;
  std::deque<std::function<void()>> requests GUARDED_BY(mu);  // run on the IO thread, in order
  bool closed GUARDED_BY(mu) = false;           // the IO thread has ended or is ending
  bool close_requested GUARDED_BY(mu) = false;  // Close() was called
  uint16_t next_channel GUARDED_BY(mu) = 1;
  std::atomic<bool> wake_pending{false};
  // Bounds the wait for each broker answer while set (steady-clock nanoseconds; 0 = none).
  std::atomic<int64_t> deadline_ns{0};

  // IO thread only.
  std::map<uint16_t, std::shared_ptr<ChannelState>> channels;
  bool closing = false;  // connection.close sent, waiting for close-ok
  std::shared_ptr<Waiter> close_waiter;
  bool done = false;
  AmqpClock::time_point last_input;

  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  // Frees what the IO thread did not (a dial that failed before it started).
  ~Core();

  // Any thread.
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
