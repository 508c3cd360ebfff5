// The connection core as other threads use it (requests, waits, close) and the owner of its
// IO thread. The IO thread's side is in io_loop.cpp.
#include "queue/amqp/core.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "queue/amqp/reply_codes.h"

namespace skelvar::queue::amqp {

// Turns a rabbitmq-c status into a frame-error exception that carries the library's message text.
Error IoError(int status) { return AmqpException(kFrameError, amqp_error_string2(status)); }

// ---------------------------------------------------------------------------------------
// Waiter

void Waiter::Finish(Error e) {
  {
    MutexLock lock(&mu_);
    // Only the first Finish counts. A reply, a shutdown and the IO thread's final cleanup can all
    // finish the same waiter without overwriting the first result.
    if (done_) return;
    done_ = true;
    error_ = std::move(e);
  }
  // The signal is sent after the lock is released. Every waiter rechecks done_ under the lock, so
  // no wake is lost.
  cv_.SignalAll();
}

Error Waiter::Wait() {
  MutexLock lock(&mu_);
  while (!done_) cv_.Wait();
  return error_;
}

bool Waiter::WaitUntil(AmqpClock::time_point deadline) {
  MutexLock lock(&mu_);
  while (!done_) {
    // On time-out this returns done_ as read under the lock, so a finish that raced the deadline
    // still counts as an answer.
    if (!cv_.WaitUntil(deadline)) return done_;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Core, any thread

Core::Core(amqp_connection_state_t conn, int sockfd)
    : conn(conn),
      last_input(AmqpClock::now()),
      sockfd_(sockfd),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      channel_max_(amqp_get_channel_max(conn)),
      frame_max_(amqp_get_frame_max(conn)),
      heartbeat_(amqp_get_heartbeat(conn)) {}

Core::~Core() {
  if (conn != nullptr) amqp_destroy_connection(conn);
  if (wake_fd_ >= 0) close(wake_fd_);
}

Result<uint16_t> Core::NextChannelId() {
  MutexLock lock(&mu_);
  if (closed_ || close_requested_) return ErrClosed();
  // A channel_max of 0 puts no broker limit on ids, so they run up to the 16-bit maximum. With
  // channel_max 2, for example, ids 1 and 2 are handed out and the third call fails.
  int max = channel_max_ > 0 ? channel_max_ : 65535;
  if (next_channel_ > max) return Error::New("channel id space exhausted", ErrorKind::kAmqp);
  return next_channel_++;
}

bool Core::IsClosed() {
  MutexLock lock(&mu_);
  return closed_ || close_requested_;
}

void Core::SetDeadline(std::optional<AmqpClock::time_point> deadline) {
  deadline_ns_.store(deadline ? deadline->time_since_epoch().count() : 0);
}

bool Core::Submit(std::function<void()> fn) {
  {
    MutexLock lock(&mu_);
    // This is checked under the same lock that guards the queue, so once closed_ is set nothing
    // new can be queued.
    if (closed_) return false;
    requests_.push_back(std::move(fn));
  }
  // Only the first submit since the flag was last reset writes to the eventfd, so a burst of
  // requests costs one write.
  if (!wake_pending_.exchange(true)) {
    uint64_t one = 1;
    ssize_t n = write(wake_fd_, &one, sizeof one);
    (void)n;
  }
  return true;
}

Error Core::Call(const std::shared_ptr<ChannelState>& ch, amqp_method_number_t method, void* args,
                 std::vector<amqp_method_number_t> replies,
                 std::function<void(const amqp_method_t&)> on_reply) {
  // This fails fast for a channel not yet confirmed open or already closed. The same check is
  // repeated on the IO thread when the request runs.
  if (!ch->IsOpen()) return ErrClosed();
  auto waiter = std::make_shared<Waiter>();
  // `args` lives on the caller's stack; the caller waits until the IO thread is done
  // with it (the waiter is released at the earliest after the send).
  bool queued = Submit([this, ch, method, args, replies = std::move(replies),
                        on_reply = std::move(on_reply), waiter]() mutable {
    if (!ch->IsOpen() || closing || done) {
      waiter->Finish(ErrClosed());
      return;
    }
    if (!Send(ch->id(), method, args)) {
      waiter->Finish(ErrClosed());
      return;
    }
    // With no replies listed, as for a no-wait method, the caller is released right after the
    // send.
    if (replies.empty()) {
      waiter->Finish(Error());
      return;
    }
    // Otherwise the call joins the channel's queue of pending calls, and the waiter stays blocked
    // until the IO thread finishes it.
    ch->calls.push_back(PendingCall{std::move(replies), waiter, std::move(on_reply)});
  });
  if (!queued) return ErrClosed();
  return Await(waiter, amqp_method_name(method));
}

Error Core::Await(const std::shared_ptr<Waiter>& waiter, const char* what) {
  // A value of 0 means unbounded. With a deadline 5 s ahead, for example, a call that hears
  // nothing for 5 s shuts the connection down and returns the time-out error.
  int64_t deadline = deadline_ns_.load();
  if (deadline == 0 || waiter->WaitUntil(AmqpClock::time_point(AmqpClock::duration(deadline)))) {
    // After WaitUntil succeeds this returns the stored result at once. With no deadline it blocks
    // until the IO thread finishes the waiter.
    return waiter->Wait();
  }
  Error timeout = Error::New(
      fmt::format("i/o timeout: no answer to {} from the broker before the deadline", what),
      ErrorKind::kTimeout);
  // The shutdown is queued rather than run here because only the IO thread may touch the
  // connection's working state.
  Submit([this, timeout] { Shutdown(timeout); });
  // The shutdown (or the end of the IO thread) releases the waiter; only then is the
  // caller's method record no longer in use.
  waiter->Wait();
  return timeout;
}

std::shared_ptr<Waiter> Core::RequestClose() {
  {
    MutexLock lock(&mu_);
    // close_requested_ is set under the lock so that only one caller gets a waiter. After it,
    // NextChannelId and IsClosed treat the connection as closed.
    if (closed_ || close_requested_) return nullptr;
    close_requested_ = true;
  }
  auto waiter = std::make_shared<Waiter>();
  bool queued = Submit([this, waiter] {
    if (closing || done) {
      waiter->Finish(ErrClosed());
      return;
    }
    amqp_connection_close_t m{};
    m.reply_code = kReplySuccess;
    m.reply_text = amqp_cstring_bytes("");
    // closing and close_waiter are set before the send, so whatever ends the connection afterwards
    // can release this waiter.
    closing = true;
    close_waiter = waiter;
    if (!Send(0, AMQP_CONNECTION_CLOSE_METHOD, &m)) return;  // Send shut down already
  });
  // A core that is already closed refuses the request, and the caller gets null as it would for a
  // repeated close.
  if (!queued) return nullptr;
  return waiter;
}

// ---------------------------------------------------------------------------------------
// IoThread

IoThread::IoThread(std::shared_ptr<Core> core) : core_(std::move(core)) {
  MutexLock lock(&join_mu_);
  // The thread captures the core, not this IoThread, so the IO thread never holds its own owner.
  thread_ = std::thread([core = core_] { core->Run(); });
}

IoThread::~IoThread() {
  bool running;
  {
    MutexLock lock(&join_mu_);
    // A thread already joined by Close or Abandon is not closed again.
    running = thread_.joinable();
  }
  if (running) {
    Close();
    Join();
  }
}

Error IoThread::Close() {
  std::shared_ptr<Waiter> waiter = core_->RequestClose();
  // A second close, or a close after the connection ended, fails with the closed error without
  // waiting.
  if (!waiter) return ErrClosed();
  Error err = waiter->Wait();
  Join();
  return err;
}

void IoThread::Abandon() {
  Error reason = ErrClosed();
  // The shutdown runs on the IO thread like any other request. If Submit refuses because the core
  // has already closed, Join still waits for the thread to end.
  core_->Submit([core = core_.get(), reason] { core->Shutdown(reason); });
  Join();
}

void IoThread::Join() {
  // join_mu_ keeps two threads from joining at the same time, which std::thread does not allow.
  MutexLock lock(&join_mu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace skelvar::queue::amqp
