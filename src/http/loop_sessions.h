// The bookkeeping of one loop's connections: what each connection tells its loop (Session),
// and the list that closes them at their deadlines, at shutdown and near the descriptor
// limit (LoopSessions).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>

namespace skelvar::http::conn {

namespace asio = boost::asio;

// What a loop's list of connections needs from each of them. The state below is the
// connection's to write and its loop's list to read, both on the loop's thread.
class Session {
 public:
  virtual ~Session() = default;
  // Ends the connection if it waits for a request (shutdown).
  virtual void CloseIfIdle() = 0;
  virtual void Close() = 0;

  // Waiting for a request, or reading one; not while a handler or a write is under way.
  bool Sheddable() const { return !busy_; }

 protected:
  bool idle_ = true;  // no byte of the next request yet
  bool busy_ = false;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  // When the loop's sweep closes the connection (a late request, an idle keep-alive, the
  // end of a linger); max: never.
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();

 private:
  friend class LoopSessions;
  std::list<Session*>::iterator pos_;
  bool listed_ = false;
};

// The connections of one loop; only that loop's thread touches it. It also enforces their
// deadlines: one timer per loop, set for the earliest deadline, rather than a timer per
// connection, whose re-arming on every request costs system calls.
class LoopSessions {
 public:
  // `ex` runs the sweep timer: the loop's executor. Bind makes what the timer needs at once;
  // otherwise the first Add takes `ex`.
  void Bind(const asio::any_io_executor& ex);
  void Add(Session* s, const asio::any_io_executor& ex) {
    if (!ex_) ex_ = ex;
    s->pos_ = list_.insert(list_.end(), s);
    s->listed_ = true;
  }
  void Remove(Session* s) {
    if (!s->listed_) return;
    list_.erase(s->pos_);
    s->listed_ = false;
    if (list_.empty()) Disarm();  // an idle loop sleeps, and a finished one can return
  }
  size_t size() const { return list_.size(); }
  // `s` must be closed at `s->deadline_`: bring the sweep forward when it is due later.
  void Due(const Session* s) {
    if (s->deadline_ < armed_for_) Arm(s->deadline_);
  }
  void CloseIdle();
  void CloseAll();
  // Closes the connection that has waited longest, idle ones first: near the descriptor
  // limit a new client matters more than one that sends nothing.
  void ShedOne();

 private:
  void Arm(std::chrono::steady_clock::time_point when);
  void Disarm();
  void Sweep();

  std::list<Session*> list_;
  asio::any_io_executor ex_;
  // Owned by its pending wait, so that it goes with the io_context's handlers, before the
  // io_context itself, which this list outlives.
  std::weak_ptr<asio::steady_timer> timer_;
  std::chrono::steady_clock::time_point armed_for_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace skelvar::http::conn
