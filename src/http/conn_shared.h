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

struct Shared {
  Handler handler;
  // Requests it accepts run on the connection's loop; with no `offload` all of them do.
  QuickRequest quick;
  // Runs a handler off the loops (the server's pool).
  std::function<void(std::function<void()>)> offload;
  // Runs the work `serial_step` asks for before a request, one at a time (the server's
  // serial thread); without it, or without `serial`, no request has such work.
  std::function<std::function<void()>(const HttpRequest&)> serial_step;
  std::function<void(std::function<void()>)> serial;
  // Steps that may wait for the serial thread at once, and how many do.
  size_t serial_backlog = kSerialBacklog;
  std::atomic<size_t> serial_waiting{0};
  // Told of each request answered 503 because the backlog was full.
  std::function<void()> on_serial_full;
  std::chrono::steady_clock::duration read_timeout{};  // zero or less: none
  std::chrono::steady_clock::duration idle_timeout{};
  // An answer must be sent within this from its first byte, or its connection closes (and
  // a handler that streams it gets a write error): a client that stops reading holds no
  // pool thread for longer. Zero or less: none.
  std::chrono::steady_clock::duration write_timeout = kDefaultWriteTimeout;
  // What the heads of all connections may draw beyond kHeadFree each, and what they do.
  size_t head_budget = kHeadBudget;
  std::atomic<size_t> head_bytes{0};
  std::function<void(const std::string&)> log_error;
  // Told when a connection has closed.
  std::function<void()> on_closed;
  // Told how many bytes of head memory a connection has freed (its buffer shrunk, its
  // request done, or the connection gone), once they are freed.
  std::function<void(size_t)> on_freed;
  std::atomic<bool> stopping{false};
};

}  // namespace skelvar::http::conn
