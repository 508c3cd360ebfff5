// What every connection of one server shares: the handler and the lanes a request may run
// in, the timeouts, the head memory all connections may draw on together, and the hooks that
// tell the server what happened. Set up before the first connection; read-only while
// serving, but `stopping` and the counters, which any thread may touch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "http/handler.h"
#include "http/server_options.h"

namespace skelvar::http::conn {

// What a head costs is its read buffer and the request it is parsed into, whose strings and
// field table take 20 times the bytes of a head of tiny fields. The first kHeadFree bytes
// of that are each connection's own: every ordinary request fits, so a new client gets in
// while hostile heads hold the rest. Beyond them a head draws on kHeadBudget, shared by all
// connections, and one that finds no room there gets 431 like a head over the limit (the
// client may try again). Heads held at once thus take at most kHeadBudget plus kHeadFree per
// connection, whatever their shape.
inline constexpr size_t kHeadFree = 16 << 10;
inline constexpr size_t kHeadBudget = 128 << 20;
// The write timeout when the server is given none.
inline constexpr std::chrono::minutes kDefaultWriteTimeout{3};

// What a server tells its connections: a plain record, filled before the first connection.
struct SharedSettings {
  Handler handler;
  // Requests it accepts run on the connection's loop; with no `offload` all of them do.
  QuickRequest quick;
  // Runs a handler off the loops (the server's pool).
  std::function<void(std::function<void()>)> offload;
  // Runs the work `serial_step` asks for before a request, one at a time (the server's
  // serial thread); without it, or without `serial`, no request has such work.
  std::function<std::function<void()>(const HttpRequest&)> serial_step;
  std::function<void(std::function<void()>)> serial;
  // Steps that may wait for the serial thread at once.
  size_t serial_backlog = kSerialBacklog;
  // Told of each request answered 503 because the backlog was full.
  std::function<void()> on_serial_full;
  std::chrono::steady_clock::duration read_timeout{};  // zero or less: none
  std::chrono::steady_clock::duration idle_timeout{};
  // An answer must be sent within this from its first byte, or its connection closes (and
  // a handler that streams it gets a write error): a client that stops reading holds no
  // pool thread for longer. Zero or less: none.
  std::chrono::steady_clock::duration write_timeout = kDefaultWriteTimeout;
  // What the heads of all connections may draw beyond kHeadFree each.
  size_t head_budget = kHeadBudget;
  std::function<void(const std::string&)> log_error;
  // Told when a connection has closed.
  std::function<void()> on_closed;
  // Told how many bytes of head memory a connection has freed (its buffer shrunk, its
  // request done, or the connection gone), once they are freed.
  std::function<void(size_t)> on_freed;
};

// The settings, and the counters that any thread may touch.
class Shared {
 public:
  explicit Shared(SharedSettings settings) : settings_(std::move(settings)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const SharedSettings& Settings() const { return settings_; }

  // After Stop, connections take no further request and steps still queued do not run.
  void Stop() { stopping_.store(true); }
  bool Stopping() const { return stopping_.load(); }

  // Takes `bytes` of the head budget; false, with nothing taken, when it has no room.
  bool DrawHead(size_t bytes) {
    if (head_bytes_.fetch_add(bytes) + bytes <= settings_.head_budget) return true;
    head_bytes_.fetch_sub(bytes);
    return false;
  }
  void ReturnHead(size_t bytes) { head_bytes_.fetch_sub(bytes); }
  // What the heads of all connections have drawn.
  size_t HeadBytes() const { return head_bytes_.load(); }
  void TellFreed(size_t bytes) const {
    if (settings_.on_freed) settings_.on_freed(bytes);
  }

  // A place for a serial step to wait in; false, and the full backlog told, when there is
  // none. Each place taken is given back with LeaveSerialBacklog.
  bool EnterSerialBacklog() {
    if (serial_waiting_.fetch_add(1) < settings_.serial_backlog) return true;
    serial_waiting_.fetch_sub(1);
    if (settings_.on_serial_full) settings_.on_serial_full();
    return false;
  }
  void LeaveSerialBacklog() { serial_waiting_.fetch_sub(1); }

 private:
  // Constant after construction.
  const SharedSettings settings_;

  std::atomic<size_t> serial_waiting_{0};
  std::atomic<size_t> head_bytes_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace skelvar::http::conn
