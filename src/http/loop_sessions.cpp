#include "http/loop_sessions.h"

#include <algorithm>
#include <vector>

#include "common/deadline.h"

namespace skelvar::http::conn {

using boost::system::error_code;

namespace {
// Deadlines due within this much of each other are handled by one sweep.
constexpr std::chrono::milliseconds kSweepSlack{10};
}  // namespace

void LoopSessions::Bind(const asio::any_io_executor& ex) {
  ex_ = ex;
  // A timer's service makes the loop's reactor: an epoll, an eventfd and a timerfd. Made now,
  // they are there before the first answer, not added by the first connection or deadline
  // this loop gets. The timer itself goes; its service stays with the io_context.
  asio::steady_timer made_now(ex_);
}

void LoopSessions::Arm(std::chrono::steady_clock::time_point when) {
  std::shared_ptr<asio::steady_timer> timer = timer_.lock();
  if (!timer) {
    timer = std::make_shared<asio::steady_timer>(ex_);
    timer_ = timer;
  }
  armed_for_ = when;
  timer->expires_at(SaturatingAdd(when, kSweepSlack));  // cancels the wait for a later sweep
  timer->async_wait([this, timer](error_code ec) {
    if (ec) return;
    armed_for_ = std::chrono::steady_clock::time_point::max();
    Sweep();
  });
}

void LoopSessions::Disarm() {
  armed_for_ = std::chrono::steady_clock::time_point::max();
  if (std::shared_ptr<asio::steady_timer> timer = timer_.lock()) timer->cancel();
}

void LoopSessions::Sweep() {
  const auto now = std::chrono::steady_clock::now();
  auto next = std::chrono::steady_clock::time_point::max();
  std::vector<Session*> due;
  for (Session* s : list_) {
    if (s->deadline_ <= now) {
      due.push_back(s);
    } else {
      next = std::min(next, s->deadline_);
    }
  }
  // Closing only cancels a connection's operations: none of them is freed before their
  // handlers run, after this loop.
  for (Session* s : due) s->Close();
  if (next != std::chrono::steady_clock::time_point::max() && next < armed_for_) Arm(next);
}

void LoopSessions::CloseIdle() {
  std::vector<Session*> all(list_.begin(), list_.end());
  for (Session* s : all) s->CloseIfIdle();
}

void LoopSessions::CloseAll() {
  std::vector<Session*> all(list_.begin(), list_.end());
  for (Session* s : all) s->Close();
}

void LoopSessions::ShedOne() {
  Session* pick = nullptr;
  for (Session* s : list_) {
    if (!s->Sheddable()) continue;
    if (!pick || (s->idle_ && !pick->idle_) ||
        (s->idle_ == pick->idle_ && s->since_ < pick->since_))
      pick = s;
  }
  if (pick) pick->Close();
}

}  // namespace skelvar::http::conn
