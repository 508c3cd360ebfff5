/*
 * Implements an AMQP 0-9-1 consumer client over rabbitmq-c in which one IO thread owns the library
 * connection and does every socket read and write. Other threads never touch that state: they
 * queue closures through Core::Submit, which wakes the thread through an eventfd, and block on a
 * Waiter until the IO thread has sent their method and, when a reply is expected, matched the
 * broker's answer to the oldest PendingCall of that channel. Deliveries are assembled per channel
 * from a deliver method, a header frame and body frames, then pushed into the DeliveryStream
 * registered for their consumer tag. A transport failure, a broker close or a silent broker goes
 * through Shutdown, which closes every channel, releases waiters and listeners and marks the core
 * closed so later submissions are refused. Dial connects, logs in and starts the thread.
 */
#include "queue/amqp_client.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "logging/logger.h"
#include "queue/amqp_uri.h"

namespace skelvar::queue {

namespace {

using Clock = std::chrono::steady_clock;

// Copies length-counted library bytes into an owned string; a zero length yields an empty string
// without reading `bytes` at all.
std::string BytesToString(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

// Borrows `s` without copying: the result points into the string's buffer, so it is valid only
// while `s` lives and is not changed.
amqp_bytes_t StringBytes(const std::string& s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

// A transport failure ends the connection; listeners see it as a frame error.
Error IoError(int status) { return AmqpException(501, amqp_error_string2(status)); }

// An argument table in rabbitmq-c's form that borrows the texts of `args`.
class WireTable {
 public:
  // Each int32_t value becomes an I32 field, and any other value is read with
  // std::get<std::string> and sent as UTF-8 text. Keys and texts point into `args`, so `args` must
  // outlive every use of get().
  explicit WireTable(const Table& args) {
    entries_.reserve(args.size());
    for (const TableEntry& e : args) {
      amqp_table_entry_t entry;
      entry.key = StringBytes(e.key);
      if (const int32_t* i = std::get_if<int32_t>(&e.value)) {
        entry.value.kind = AMQP_FIELD_KIND_I32;
        entry.value.value.i32 = *i;
      } else {
        entry.value.kind = AMQP_FIELD_KIND_UTF8;
        entry.value.value.bytes = StringBytes(std::get<std::string>(e.value));
      }
      entries_.push_back(entry);
    }
    table_.num_entries = static_cast<int>(entries_.size());
    // The pointer is taken only after the last push_back, so no later reallocation can move the
    // entries; an empty table goes out as zero entries with a null pointer.
    table_.entries = entries_.empty() ? nullptr : entries_.data();
  }
  // Returns a shallow copy whose entries still point into this object, which must therefore
  // outlive the call that sends it.
  amqp_table_t get() const { return table_; }

 private:
  std::vector<amqp_table_entry_t> entries_;
  amqp_table_t table_{0, nullptr};
};

// One request a caller waits on until the IO thread finishes it.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  // `done` and `error` are written once, under `mu`, by Finish.
  bool done = false;
  Error error;

  // Only the first call records its error, so the first outcome wins; the notify comes after the
  // lock is released.
  void Finish(Error e) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      error = std::move(e);
    }
    cv.notify_all();
  }
  // Blocks with no limit until Finish has run and returns a copy of the recorded error; it may be
  // called again, including after WaitUntil.
  Error Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    return error;
  }
  // False when `deadline` passed first.
  bool WaitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mu);
    // The predicate form re-checks `done` after spurious wakeups and still returns true when
    // Finish ran just as the deadline passed.
    return cv.wait_until(lock, deadline, [&] { return done; });
  }
};

// One request on a channel waiting for the broker; `replies` lists the method ids accepted as its
// answer, and calls are answered strictly oldest first.
struct PendingCall {
  std::vector<amqp_method_number_t> replies;
  std::shared_ptr<Waiter> waiter;
  // Runs on the IO thread with the reply, before the waiter is released.
  std::function<void(const amqp_method_t&)> on_reply;
};

// Opens a TCP connection to `uri` before `deadline`, with Go's texts for the failures
// that users meet most (refused, unreachable, timed out, unknown host).
Result<int> DialTcp(const AmqpURI& uri, Clock::time_point deadline) {
  addrinfo hints{};
  // AF_UNSPEC lets the lookup return IPv4 and IPv6 addresses, which are tried in the order given.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string port = std::to_string(uri.port);
  int rc = getaddrinfo(uri.host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_NONAME gets the short "no such host" text, EAI_SYSTEM the errno text, anything else the
    // resolver's own text.
    std::string reason = rc == EAI_NONAME ? "no such host"
                         : rc == EAI_SYSTEM ? Error::FromErrno(errno).text()
                                            : gai_strerror(rc);
    return Error::New(fmt::format("dial tcp: lookup {}: {}", uri.host, reason), ErrorKind::kAmqp);
  }
  // Holds the error of the most recent address tried, so the caller learns why the final candidate
  // failed.
  Error last;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking so that connect returns EINPROGRESS and the wait can be bounded by `deadline`
    // with poll.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    ai->ai_protocol);
    if (fd < 0) {
      last = Error::FromErrno(errno, fmt::format("dial tcp {}: socket", uri.Address()));
      continue;
    }
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        for (;;) {
          // The time left is recomputed each round so an EINTR retry never stretches the total
          // wait; with 2500 ms left and an interruption after 1000 ms, the next poll gets about
          // 1500 ms.
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
          if (left.count() <= 0) {
            err = ETIMEDOUT;
            break;
          }
          int n = poll(&p, 1, static_cast<int>(left.count()));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            err = errno;
            break;
          }
          if (n == 0) {
            err = ETIMEDOUT;
            break;
          }
          // Writability only says the attempt ended; SO_ERROR tells success (0) from a refused or
          // failed connect.
          socklen_t len = sizeof err;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
          break;
        }
      }
    }
    // A connect that succeeded at once also arrives here, with `err` still 0.
    if (err == 0) {
      freeaddrinfo(list);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Left non-blocking: rabbitmq-c waits for readiness itself, with its own deadlines.
      return fd;
    }
    close(fd);
    // A time-out stops the loop: the deadline is shared by all addresses, so the next one would
    // fail at once.
    if (err == ETIMEDOUT) {
      last = Error::New(fmt::format("dial tcp {}: i/o timeout", uri.Address()), ErrorKind::kTimeout);
      break;
    }
    last = Error::New(
        fmt::format("dial tcp {}: connect: {}", uri.Address(), Error::FromErrno(err).text()),
        ErrorKind::kSystem, err);
  }
  freeaddrinfo(list);
  // `last` is empty only when the lookup returned an empty list, since each loop round either
  // returns or sets it.
  return last ? last : Error::New(fmt::format("dial tcp {}: no address", uri.Address()));
}

// Clamps to at least 1 ms so a deadline that has just passed still gives a positive time-out; 2500
// ms becomes 2 s and 500000 us.
timeval ToTimeval(std::chrono::milliseconds ms) {
  if (ms.count() < 1) ms = std::chrono::milliseconds(1);
  timeval tv;
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// The broker's frame-size proposal is taken as it is up to this; a broker that proposes
// "no limit" (0) gets it too, so that a buffer of that size is all we allocate.
constexpr int kFrameMaxCap = 4 * 1024 * 1024;

}  // namespace

// ---------------------------------------------------------------------------------------

struct ChannelState;

// Shared state of one connection. Its fields are grouped by which thread may touch them, and `mu`
// guards the request queue, the closed flags and each ChannelState's `closed` and `listeners`.
struct AmqpConnection::Core : std::enable_shared_from_this<AmqpConnection::Core> {
  // Set before the IO thread starts, then owned by it.
  amqp_connection_state_t conn = nullptr;
  // The library socket's descriptor, polled by Run for readability; it is never closed directly
  // here, and amqp_destroy_connection in Finish ends it.
  int sockfd = -1;
  // An eventfd written by Submit and drained by RunRequests to wake Run's poll.
  int wake_fd = -1;
  // channel_max, frame_max and heartbeat are the values negotiated at login and are read after
  // Dial without a lock.
  int channel_max = 0;
  int frame_max = 0;
  int heartbeat = 0;

  mutable std::mutex mu;
  std::deque<std::function<void()>> requests;  // run on the IO thread, in order
  bool closed = false;           // the IO thread has ended or is ending
  bool close_requested = false;  // Close() was called
  // Next id handed out by OpenChannel; ids only grow and are never reused.
  uint16_t next_channel = 1;
  // Set by the Submit that writes to wake_fd and cleared by RunRequests, so a burst of submissions
  // costs one eventfd write.
  std::atomic<bool> wake_pending{false};

  // IO thread only.
  std::map<uint16_t, std::shared_ptr<ChannelState>> channels;
  bool closing = false;  // connection.close sent, waiting for close-ok
  std::shared_ptr<Waiter> close_waiter;
  // Set by Shutdown; it ends Run's loop and makes requests that run later fail with ErrClosed.
  bool done = false;
  // Time of the last frame or socket readability, compared with twice the heartbeat in Run.
  Clock::time_point last_input;

  // Bounds the wait for each broker answer while set (steady-clock nanoseconds; 0 = none).
  std::atomic<int64_t> deadline_ns{0};

  std::thread io;
  // Serializes Join so that two threads ending the connection at once do not both call join.
  std::mutex join_mu;

  ~Core();
  void Join();
  void Start();
  void Run();
  // The IO thread's last step: fails what is still queued and closes the socket.
  void Finish();
  // Queues `fn` for the IO thread. False when the connection is closed.
  bool Submit(std::function<void()> fn);
  // Sends `method` with `args` on `ch` from the IO thread and blocks until the send fails,
  // succeeds with no reply expected, or one of `replies` arrives (on_reply runs first).
  Error Call(const std::shared_ptr<ChannelState>& ch, amqp_method_number_t method, void* args,
             std::vector<amqp_method_number_t> replies,
             std::function<void(const amqp_method_t&)> on_reply);
  // Sends connection.close once, waits for the broker's close-ok or a shutdown, then joins the IO
  // thread.
  Error Close();
  // Waits for `waiter`, at most until the deadline when one is set. Past it the connection
  // is given up (its state is unknown once an answer is missing) and the caller gets a
  // time-out error naming `what`.
  Error Await(const std::shared_ptr<Waiter>& waiter, const char* what);

  // IO thread.
  void RunRequests();
  void Dispatch(const amqp_frame_t& frame);
  void DispatchMethod(ChannelState& ch, const amqp_frame_t& frame);
  void CloseChannel(ChannelState& ch, const Error& reason);
  void Shutdown(const Error& reason);
  bool Send(uint16_t channel, amqp_method_number_t method, void* args);
};

// What the IO thread and the channel handles share about one channel.
struct ChannelState {
  uint16_t id = 0;
  // True from channel.open-ok until CloseChannel; read without `mu` by Call and the acknowledger
  // so they can fail fast.
  std::atomic<bool> open{false};

  // Guarded by Core::mu.
  bool closed = false;
  std::vector<CloseListener> listeners;

  // IO thread only.
  std::deque<PendingCall> calls;
  std::map<std::string, std::shared_ptr<DeliveryStream>> consumers;
  // The delivery being read: a deliver method starts it, one header frame sets the size and
  // properties, and body frames append until that size is reached.
  bool assembling = false;
  bool have_header = false;
  uint64_t body_size = 0;
  ReceivedMessage partial;

  // Given to every message delivered on this channel; it holds the core and the channel only
  // weakly.
  std::shared_ptr<Acknowledger> acknowledger;
};

namespace {

// Settles on one channel. It holds the connection weakly: a message may outlive it.
class ChannelAcknowledger : public Acknowledger {
 public:
  ChannelAcknowledger(std::weak_ptr<AmqpConnection::Core> core, std::weak_ptr<ChannelState> ch)
      : core_(std::move(core)), ch_(std::move(ch)) {}

  Error Ack(uint64_t tag, bool multiple) override {
    // Each settle method only builds the library call; Post decides whether it can still go out.
    return Post(tag, [tag, multiple](amqp_connection_state_t c, uint16_t id) {
      return amqp_basic_ack(c, id, tag, multiple);
    });
  }
  Error Nack(uint64_t tag, bool multiple, bool requeue) override {
    return Post(tag, [tag, multiple, requeue](amqp_connection_state_t c, uint16_t id) {
      return amqp_basic_nack(c, id, tag, multiple, requeue);
    });
  }
  Error Reject(uint64_t tag, bool requeue) override {
    return Post(tag, [tag, requeue](amqp_connection_state_t c, uint16_t id) {
      return amqp_basic_reject(c, id, tag, requeue);
    });
  }

 private:
  // Settling does not wait for the IO thread: like a socket write, it succeeds once the
  // frame is on its way, and fails when the channel is already closed. A settlement that
  // cannot go out is logged here, where it is known: the policies drop the result, and
  // the broker runs the message again.
  template <typename F>
  Error Post(uint64_t tag, F send) {
    std::shared_ptr<AmqpConnection::Core> core = core_.lock();
    std::shared_ptr<ChannelState> ch = ch_.lock();
    if (!core || !ch || !ch->open.load()) return Lost(tag);
    // A raw pointer is enough because queued closures run only inside the core's own RunRequests
    // or Finish.
    AmqpConnection::Core* raw = core.get();
    bool queued = core->Submit([raw, ch, send, tag] {
      // Checked again on the IO thread because the channel or connection may have closed between
      // queuing and running; `closing` and `done` are written only by this thread.
      if (!ch->open.load() || raw->closing || raw->done) {
        Lost(tag);
        return;
      }
      int rc = send(raw->conn, ch->id);
      // A failed write ends the whole connection, not only this channel.
      if (rc != AMQP_STATUS_OK) raw->Shutdown(IoError(rc));
    });
    return queued ? Error() : Lost(tag);
  }

  // Static because the queued closure calls it too, where no acknowledger is captured; every
  // settle that cannot go out returns ErrClosed.
  static Error Lost(uint64_t tag) {
    Error err = ErrClosed();
    log::Errorf("failed to settle message with delivery tag {}: {} (the broker requeues it)",
                tag, err);
    return err;
  }

  std::weak_ptr<AmqpConnection::Core> core_;
  std::weak_ptr<ChannelState> ch_;
};

// The channel handle users hold. Each method builds its method record on the caller's stack and
// passes it to Core::Call, which does not return until the IO thread is done with it.
class AmqpChannel : public Channel {
 public:
  AmqpChannel(std::shared_ptr<AmqpConnection::Core> core, std::shared_ptr<ChannelState> ch)
      : core_(std::move(core)), ch_(std::move(ch)) {}

  Error Qos(int prefetch_count, int prefetch_size, bool global) override {
    amqp_basic_qos_t m{};
    m.prefetch_count = static_cast<uint16_t>(prefetch_count);
    m.prefetch_size = static_cast<uint32_t>(prefetch_size);
    m.global = global;
    return core_->Call(ch_, AMQP_BASIC_QOS_METHOD, &m, {AMQP_BASIC_QOS_OK_METHOD}, nullptr);
  }

  Result<QueueInfo> QueueDeclare(const std::string& name, bool durable, bool auto_delete,
                                 bool exclusive, bool no_wait, const Table& args) override {
    // The table borrows `args` and lives on this frame until Call has returned.
    WireTable table(args);
    amqp_queue_declare_t m{};
    m.queue = StringBytes(name);
    m.passive = false;
    m.durable = durable;
    m.exclusive = exclusive;
    m.auto_delete = auto_delete;
    m.nowait = no_wait;
    m.arguments = table.get();
    QueueInfo info;
    info.name = name;
    std::vector<amqp_method_number_t> replies;
    if (!no_wait) replies.push_back(AMQP_QUEUE_DECLARE_OK_METHOD);
    // Capturing `info` by reference works because Call returns only after the IO thread has
    // finished the call, on_reply included; with no_wait, no reply is awaited and `info` keeps the
    // given name.
    Error err = core_->Call(ch_, AMQP_QUEUE_DECLARE_METHOD, &m, replies,
                            [&info](const amqp_method_t& reply) {
                              auto* ok = static_cast<amqp_queue_declare_ok_t*>(reply.decoded);
                              // The broker's name replaces the given one, which matters when
                              // `name` is empty and the broker picks one.
                              info.name = BytesToString(ok->queue);
                              info.messages = ok->message_count;
                              info.consumers = ok->consumer_count;
                            });
    if (err) return err;
    return info;
  }

  Error ExchangeDeclare(const std::string& name, const std::string& kind, bool durable,
                        bool auto_delete, bool internal, bool no_wait,
                        const Table& args) override {
    WireTable table(args);
    amqp_exchange_declare_t m{};
    m.exchange = StringBytes(name);
    m.type = StringBytes(kind);
    // passive false: the exchange is declared, not just checked for existence.
    m.passive = false;
    m.durable = durable;
    m.auto_delete = auto_delete;
    m.internal = internal;
    m.nowait = no_wait;
    m.arguments = table.get();
    std::vector<amqp_method_number_t> replies;
    if (!no_wait) replies.push_back(AMQP_EXCHANGE_DECLARE_OK_METHOD);
    return core_->Call(ch_, AMQP_EXCHANGE_DECLARE_METHOD, &m, replies, nullptr);
  }

  // Parameters come as name, key, exchange and map to the queue, routing_key and exchange fields.
  Error QueueBind(const std::string& name, const std::string& key, const std::string& exchange,
                  bool no_wait, const Table& args) override {
    WireTable table(args);
    amqp_queue_bind_t m{};
    m.queue = StringBytes(name);
    m.exchange = StringBytes(exchange);
    m.routing_key = StringBytes(key);
    m.nowait = no_wait;
    m.arguments = table.get();
    std::vector<amqp_method_number_t> replies;
    if (!no_wait) replies.push_back(AMQP_QUEUE_BIND_OK_METHOD);
    return core_->Call(ch_, AMQP_QUEUE_BIND_METHOD, &m, replies, nullptr);
  }

  Result<std::shared_ptr<DeliveryStream>> Consume(const std::string& queue,
                                                  const std::string& consumer, bool auto_ack,
                                                  bool exclusive, bool no_local, bool no_wait,
                                                  const Table& args) override {
    WireTable table(args);
    amqp_basic_consume_t m{};
    m.queue = StringBytes(queue);
    m.consumer_tag = StringBytes(consumer);
    m.no_local = no_local;
    m.no_ack = auto_ack;
    m.exclusive = exclusive;
    m.nowait = no_wait;
    m.arguments = table.get();
    auto stream = std::make_shared<DeliveryStream>();
    // A local copy so that the lambdas can capture the channel state by value.
    std::shared_ptr<ChannelState> ch = ch_;
    std::vector<amqp_method_number_t> replies;
    if (!no_wait) replies.push_back(AMQP_BASIC_CONSUME_OK_METHOD);
    // The stream is registered on the IO thread when the broker confirms, before any
    // delivery for the tag can be read.
    std::function<void(const amqp_method_t&)> on_reply = [ch, stream](const amqp_method_t& r) {
      auto* ok = static_cast<amqp_basic_consume_ok_t*>(r.decoded);
      // Registered under the tag the broker confirms, which differs from `consumer` when that was
      // empty and the broker made one up.
      ch->consumers[BytesToString(ok->consumer_tag)] = stream;
    };
    if (no_wait) {
      // Without an answer the tag is ours; register it as the method goes out.
      std::string tag = consumer;
      Error err = core_->Call(ch_, AMQP_BASIC_CONSUME_METHOD, &m, {}, nullptr);
      if (err) return err;
      // Skipped when the channel has closed meanwhile, since CloseChannel has already dropped its
      // consumers.
      core_->Submit([ch, stream, tag] {
        if (ch->open.load()) ch->consumers[tag] = stream;
      });
      return stream;
    }
    Error err = core_->Call(ch_, AMQP_BASIC_CONSUME_METHOD, &m, replies, on_reply);
    if (err) return err;
    return stream;
  }

  Error Cancel(const std::string& consumer, bool no_wait) override {
    amqp_basic_cancel_t m{};
    m.consumer_tag = StringBytes(consumer);
    m.nowait = no_wait;
    std::shared_ptr<ChannelState> ch = ch_;
    std::string tag = consumer;
    // The ended stream stays registered: a later close of the channel must still drop what
    // it buffered. Deliveries for the tag are no longer taken by an ended stream.
    auto end_stream = [ch, tag](const amqp_method_t&) {
      auto it = ch->consumers.find(tag);
      if (it != ch->consumers.end()) it->second->End(Error());
    };
    if (no_wait) {
      Error err = core_->Call(ch_, AMQP_BASIC_CANCEL_METHOD, &m, {}, nullptr);
      if (err) return err;
      // Run as a queued request so the stream is ended on the IO thread, which owns `consumers`;
      // the empty method is ignored by end_stream.
      core_->Submit([end_stream] { end_stream(amqp_method_t{}); });
      return Error();
    }
    return core_->Call(ch_, AMQP_BASIC_CANCEL_METHOD, &m, {AMQP_BASIC_CANCEL_OK_METHOD},
                       end_stream);
  }

  std::shared_ptr<skelvar::Channel<Error>> NotifyClose(CloseListener listener) override {
    std::shared_ptr<skelvar::Channel<Error>> notices = listener.notices;
    bool already_closed;
    {
      // Taking the core's `mu` orders this against CloseChannel's swap: either the listener lands
      // in the list that CloseChannel takes, or `closed` is already true and it is handled right
      // here.
      std::lock_guard lock(core_->mu);
      already_closed = ch_->closed;
      if (!already_closed) ch_->listeners.push_back(listener);
    }
    if (already_closed) {
      // A late listener gets no reason, only a closed notice channel and then on_ready, the same
      // order CloseChannel uses.
      notices->Close();
      if (listener.on_ready) listener.on_ready();
    }
    return notices;
  }

  Error Ack(uint64_t tag, bool multiple) override {
    // Settling through the channel uses the same acknowledger as the delivered messages, so it
    // does not wait for the broker either.
    return ch_->acknowledger->Ack(tag, multiple);
  }
  Error Nack(uint64_t tag, bool multiple, bool requeue) override {
    return ch_->acknowledger->Nack(tag, multiple, requeue);
  }
  Error Reject(uint64_t tag, bool requeue) override {
    return ch_->acknowledger->Reject(tag, requeue);
  }

 private:
  std::shared_ptr<AmqpConnection::Core> core_;
  std::shared_ptr<ChannelState> ch_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Core

AmqpConnection::Core::~Core() {
  // A thread still running is closed and joined before the library state and the eventfd are
  // freed.
  if (io.joinable()) {
    Close();
    Join();
  }
  // `conn` is null after Finish; it is still set here only when the thread never started, as when
  // Dial returns an error before Start.
  if (conn != nullptr) amqp_destroy_connection(conn);
  if (wake_fd >= 0) close(wake_fd);
}

void AmqpConnection::Core::Start() {
  // Non-blocking so that RunRequests' read returns at once when the counter is already zero.
  wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  last_input = Clock::now();
  // The thread holds no owning reference: the handles own the core, and whoever drops the
  // last one joins the thread.
  io = std::thread([this] {
    try {
      Run();
    } catch (const std::exception& e) {
      // The connection cannot be trusted past this point: end it as a transport failure
      // would, so that every waiter and listener is released.
      Error reason = Error::New(
          fmt::format("AMQP connection thread: unexpected exception: {}", e.what()),
          ErrorKind::kAmqp);
      log::Errorf("{}", reason);
      // Shutdown is guarded so that a second throw still lets Finish fail the queue and end the
      // socket.
      try {
        Shutdown(reason);
      } catch (...) {
      }
      Finish();
    }
  });
}

bool AmqpConnection::Core::Submit(std::function<void()> fn) {
  {
    std::lock_guard lock(mu);
    // The check and the push share `mu` with Finish's final swap, so a request is either refused
    // here or run by the IO thread; none is left behind.
    if (closed) return false;
    requests.push_back(std::move(fn));
  }
  // Only the caller that flips wake_pending from false writes; poll wakes as long as the eventfd
  // counter is non-zero.
  if (!wake_pending.exchange(true)) {
    uint64_t one = 1;
    ssize_t n = write(wake_fd, &one, sizeof one);
    (void)n;
  }
  return true;
}

Error AmqpConnection::Core::Call(const std::shared_ptr<ChannelState>& ch,
                                 amqp_method_number_t method, void* args,
                                 std::vector<amqp_method_number_t> replies,
                                 std::function<void(const amqp_method_t&)> on_reply) {
  // Fails fast without queuing when the channel is known to be closed.
  if (!ch->open.load()) return ErrClosed();
  auto waiter = std::make_shared<Waiter>();
  // `args` lives on the caller's stack; the caller waits until the IO thread is done
  // with it (the waiter is released at the earliest after the send).
  bool queued = Submit([this, ch, method, args, replies = std::move(replies),
                        on_reply = std::move(on_reply), waiter]() mutable {
    if (!ch->open.load() || closing || done) {
      waiter->Finish(ErrClosed());
      return;
    }
    if (!Send(ch->id, method, args)) {
      waiter->Finish(ErrClosed());
      return;
    }
    // The no_wait forms expect no reply, so the waiter is released right after the send.
    if (replies.empty()) {
      waiter->Finish(Error());
      return;
    }
    // Otherwise the call waits in the channel's queue; DispatchMethod hands it the next method
    // that is not an asynchronous notice.
    ch->calls.push_back(PendingCall{std::move(replies), waiter, std::move(on_reply)});
  });
  if (!queued) return ErrClosed();
  // The method's name is used only to word a time-out error.
  return Await(waiter, amqp_method_name(method));
}

Error AmqpConnection::Core::Await(const std::shared_ptr<Waiter>& waiter, const char* what) {
  // Read once per wait; 0 means wait without limit. With a deadline 5 s ahead, WaitUntil gives up
  // after 5 s and the whole connection is shut down.
  int64_t deadline = deadline_ns.load();
  // The stored count is turned back into a time point with the same clock and unit that
  // SetDeadline used.
  if (deadline == 0 || waiter->WaitUntil(Clock::time_point(Clock::duration(deadline)))) {
    return waiter->Wait();
  }
  Error timeout = Error::New(
      fmt::format("i/o timeout: no answer to {} from the broker before the deadline", what),
      ErrorKind::kTimeout);
  // The shutdown runs on the IO thread, which owns every channel's call queue and so can release
  // this waiter.
  Submit([this, timeout] { Shutdown(timeout); });
  // The shutdown (or the end of the IO thread) releases the waiter; only then is the
  // caller's method record no longer in use.
  waiter->Wait();
  return timeout;
}

Error AmqpConnection::Core::Close() {
  {
    std::lock_guard lock(mu);
    // A second Close, or one after the connection has ended, returns ErrClosed without waiting.
    if (closed || close_requested) return ErrClosed();
    close_requested = true;
  }
  auto waiter = std::make_shared<Waiter>();
  bool queued = Submit([this, waiter] {
    if (closing || done) {
      waiter->Finish(ErrClosed());
      return;
    }
    amqp_connection_close_t m{};
    m.reply_code = AMQP_REPLY_SUCCESS;
    m.reply_text = amqp_cstring_bytes("");
    // Set before the send so that a close-ok, or a broker close that crosses ours, is taken as the
    // end we asked for.
    closing = true;
    close_waiter = waiter;
    if (!Send(0, AMQP_CONNECTION_CLOSE_METHOD, &m)) return;  // Send shut down already
  });
  if (!queued) return ErrClosed();
  // Released by Shutdown through close_waiter; Join then waits for Run to drain the queue and call
  // Finish.
  Error err = waiter->Wait();
  Join();
  return err;
}

void AmqpConnection::Core::Join() {
  std::lock_guard lock(join_mu);
  // Never joins from the IO thread itself, since a thread joining itself throws.
  if (io.joinable() && std::this_thread::get_id() != io.get_id()) io.join();
}

// Any send failure shuts the connection down, so a false return only tells callers to stop; their
// waiters are released by Shutdown.
bool AmqpConnection::Core::Send(uint16_t channel, amqp_method_number_t method, void* args) {
  int rc = amqp_send_method(conn, channel, method, args);
  if (rc != AMQP_STATUS_OK) {
    Shutdown(IoError(rc));
    return false;
  }
  return true;
}

void AmqpConnection::Core::RunRequests() {
  // Cleared before the drain so that a Submit racing with it writes again and wakes the next poll;
  // clearing afterwards could lose that wake-up.
  wake_pending.store(false);
  uint64_t drained;
  ssize_t n = read(wake_fd, &drained, sizeof drained);
  (void)n;
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu);
    // Swapping under the lock lets the requests run without `mu`, so they may call Submit
    // themselves and feed the next batch.
    batch.swap(requests);
  }
  for (auto& fn : batch) fn();
}

void AmqpConnection::Core::Run() {
  pollfd fds[2] = {{sockfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  // Two heartbeat intervals of silence end the connection; a heartbeat of 60 s allows 120 s
  // without input, and 0 turns the check off.
  const auto silence_limit = std::chrono::seconds(heartbeat > 0 ? 2 * heartbeat : 0);
  while (!done) {
    RunRequests();
    if (done) break;
    // Read every frame at hand; rabbitmq-c also sends a heartbeat here when one is due.
    for (int budget = 0; !done; ++budget) {
      amqp_frame_t frame;
      timeval zero{0, 0};
      // A zero time-out only takes frames that can be read without blocking.
      int rc = amqp_simple_wait_frame_noblock(conn, &frame, &zero);
      if (rc == AMQP_STATUS_TIMEOUT) break;
      if (rc != AMQP_STATUS_OK) {
        Shutdown(IoError(rc));
        break;
      }
      last_input = Clock::now();
      Dispatch(frame);
      // Called after Dispatch so that the frame's data stays valid while it is handled.
      amqp_maybe_release_buffers_on_channel(conn, frame.channel);
      // Keep settlements flowing while a long burst of deliveries is read.
      if (budget % 64 == 63 && wake_pending.load()) RunRequests();
    }
    if (done) break;
    if (heartbeat > 0 && Clock::now() - last_input > silence_limit) {
      Shutdown(IoError(AMQP_STATUS_HEARTBEAT_TIMEOUT));
      break;
    }
    fds[0].revents = fds[1].revents = 0;
    // The 1 s poll bounds how long a silent connection goes without the heartbeat check and
    // without rabbitmq-c's own heartbeat send.
    int n = poll(fds, 2, 1000);
    if (n < 0 && errno != EINTR) {
      Shutdown(IoError(AMQP_STATUS_SOCKET_ERROR));
      break;
    }
    // Readability counts as input even before a whole frame is in, so a slow large frame does not
    // trip the silence check.
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) last_input = Clock::now();
  }
  Finish();
}

void AmqpConnection::Core::Finish() {
  // Whatever was queued after the end fails with the closed error.
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard lock(mu);
    // Marked closed under `mu` so later Submits are refused; the swapped requests then run here on
    // the IO thread.
    closed = true;
    rest.swap(requests);
  }
  for (auto& fn : rest) fn();
  // Close the socket now: the broker sees the connection end even if the handles live on.
  amqp_destroy_connection(conn);
  conn = nullptr;
}

void AmqpConnection::Core::Dispatch(const amqp_frame_t& frame) {
  // Channel 0 carries only connection-level methods; header and body frames there are ignored.
  if (frame.channel == 0) {
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    switch (frame.payload.method.id) {
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
        Error reason = AmqpException(m->reply_code, BytesToString(m->reply_text));
        amqp_connection_close_ok_t ok{};
        // The close-ok is sent without checking the result; the connection ends either way.
        amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        // A broker close after our own close request counts as a clean end; otherwise its code and
        // text become the reason that every listener and stream sees.
        Shutdown(closing ? Error() : reason);
        return;
      }
      case AMQP_CONNECTION_CLOSE_OK_METHOD:
        if (closing) Shutdown(Error());
        return;
      default:
        return;  // blocked/unblocked notices change nothing for a consumer
    }
  }
  auto it = channels.find(frame.channel);
  // Frames for channels not in the map, closed or never opened, are dropped.
  if (it == channels.end()) return;
  // `keep` holds the state alive, because DispatchMethod may call CloseChannel, which erases it
  // from `channels`.
  std::shared_ptr<ChannelState> keep = it->second;
  ChannelState& ch = *keep;
  switch (frame.frame_type) {
    case AMQP_FRAME_METHOD:
      DispatchMethod(ch, frame);
      return;
    case AMQP_FRAME_HEADER: {
      // Only one header is taken per delivery, and only after a deliver method.
      if (!ch.assembling || ch.have_header) return;
      ch.have_header = true;
      ch.body_size = frame.payload.properties.body_size;
      ch.partial.properties = MessageProperties(
          *static_cast<amqp_basic_properties_t*>(frame.payload.properties.decoded));
      ch.partial.body.reserve(ch.body_size);
      break;
    }
    case AMQP_FRAME_BODY: {
      if (!ch.assembling || !ch.have_header) return;
      const amqp_bytes_t& part = frame.payload.body_fragment;
      ch.partial.body.append(static_cast<const char*>(part.bytes), part.len);
      break;
    }
    default:
      return;
  }
  // With body_size 10 and fragments of 6 and 4 bytes, the message completes on the second; a
  // zero-size body completes on the header frame itself.
  if (ch.assembling && ch.have_header && ch.partial.body.size() >= ch.body_size) {
    ch.assembling = false;
    ch.have_header = false;
    auto consumer = ch.consumers.find(ch.partial.consumer_tag);
    // Nothing is handed over once this side has started to close.
    if (consumer != ch.consumers.end() && !closing) {
      consumer->second->Push(std::move(ch.partial));
    }
    // Reset after the move so the next delivery starts from an empty message.
    ch.partial = ReceivedMessage();
  }
}

void AmqpConnection::Core::DispatchMethod(ChannelState& ch, const amqp_frame_t& frame) {
  const amqp_method_t& method = frame.payload.method;
  switch (method.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
      auto* m = static_cast<amqp_basic_deliver_t*>(method.decoded);
      // A new deliver discards any unfinished delivery on this channel.
      ch.assembling = true;
      ch.have_header = false;
      ch.body_size = 0;
      ch.partial = ReceivedMessage();
      ch.partial.acknowledger = ch.acknowledger;
      ch.partial.consumer_tag = BytesToString(m->consumer_tag);
      ch.partial.delivery_tag = m->delivery_tag;
      ch.partial.redelivered = m->redelivered;
      ch.partial.exchange = BytesToString(m->exchange);
      ch.partial.routing_key = BytesToString(m->routing_key);
      return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* m = static_cast<amqp_channel_close_t*>(method.decoded);
      Error reason = AmqpException(m->reply_code, BytesToString(m->reply_text));
      amqp_channel_close_ok_t ok{};
      // When the close-ok cannot be sent, Send has already shut everything down, this channel
      // included.
      if (!Send(ch.id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok)) return;
      CloseChannel(ch, reason);
      return;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      // The broker cancelled the consumer (its queue was deleted, for instance).
      auto* m = static_cast<amqp_basic_cancel_t*>(method.decoded);
      std::string tag = BytesToString(m->consumer_tag);
      if (!m->nowait) {
        amqp_basic_cancel_ok_t ok{};
        ok.consumer_tag = m->consumer_tag;
        if (!Send(ch.id, AMQP_BASIC_CANCEL_OK_METHOD, &ok)) return;
      }
      auto it = ch.consumers.find(tag);
      // The stream is ended but stays registered, as in Cancel.
      if (it != ch.consumers.end()) it->second->End(Error());
      return;
    }
    case AMQP_CHANNEL_FLOW_METHOD: {
      auto* m = static_cast<amqp_channel_flow_t*>(method.decoded);
      amqp_channel_flow_ok_t ok{};
      ok.active = m->active;
      // Flow is answered with the same active flag; nothing here stops or resumes consumption.
      Send(ch.id, AMQP_CHANNEL_FLOW_OK_METHOD, &ok);
      return;
    }
    case AMQP_BASIC_ACK_METHOD:
    case AMQP_BASIC_NACK_METHOD:
    case AMQP_BASIC_RETURN_METHOD:
      return;  // publisher confirms and returns: this client does not publish
    default:
      break;
  }
  // Any other method is taken as the answer to the oldest pending call; with none pending it is
  // ignored.
  if (ch.calls.empty()) return;
  PendingCall call = std::move(ch.calls.front());
  ch.calls.pop_front();
  bool expected = false;
  for (amqp_method_number_t id : call.replies) expected = expected || id == method.id;
  // A mismatch fails that one call only; the channel stays as it is.
  if (!expected) {
    call.waiter->Finish(Error::New(
        fmt::format("unexpected reply {} from the broker", amqp_method_name(method.id)),
        ErrorKind::kAmqp));
    return;
  }
  if (call.on_reply) call.on_reply(method);
  call.waiter->Finish(Error());
}

void AmqpConnection::Core::CloseChannel(ChannelState& ch, const Error& reason) {
  // Cleared first so that acknowledgers and new Calls fail fast from here on.
  ch.open.store(false);
  // A clean close (an empty reason) still fails pending calls, with ErrClosed.
  Error call_error = reason ? reason : ErrClosed();
  for (PendingCall& call : ch.calls) call.waiter->Finish(call_error);
  ch.calls.clear();
  std::vector<CloseListener> listeners;
  {
    std::lock_guard lock(mu);
    ch.closed = true;
    listeners.swap(ch.listeners);
  }
  for (CloseListener& l : listeners) {
    // Listeners get the reason only for a failure; on a clean close their notice channel is just
    // closed.
    if (reason) l.notices->TrySend(reason);
    l.notices->Close();
    if (l.on_ready) l.on_ready();
  }
  for (auto& [tag, stream] : ch.consumers) stream->Lose(reason);
  ch.consumers.clear();
  ch.assembling = false;
  // Callers hold their own reference (Dispatch's `keep`, Shutdown's `all`), so `ch` stays valid
  // after the erase.
  channels.erase(ch.id);
}

void AmqpConnection::Core::Shutdown(const Error& reason) {
  // Runs once; later failures, such as a send error during the channel closes, return here.
  if (done) return;
  done = true;
  std::vector<std::shared_ptr<ChannelState>> all;
  // Copied first because CloseChannel erases from `channels` while it would be iterated.
  for (auto& [id, ch] : channels) all.push_back(ch);
  for (auto& ch : all) CloseChannel(*ch, reason);
  {
    std::lock_guard lock(mu);
    closed = true;
  }
  // Close's waiter gets success whatever the reason, since Close only waits for the end.
  if (close_waiter) close_waiter->Finish(Error());
}

// ---------------------------------------------------------------------------------------
// Dial

Result<std::shared_ptr<AmqpConnection>> AmqpConnection::Dial(const std::string& uri_text,
                                                             const DialOptions& options) {
  auto parsed = ParseAmqpURI(uri_text);
  if (!parsed.ok()) return parsed.error();
  return Dial(*parsed, options);
}

Result<std::shared_ptr<AmqpConnection>> AmqpConnection::Dial(const AmqpURI& parsed,
                                                             const DialOptions& options) {
  // One deadline covers the lookup, connect, TLS setup and the AMQP handshake.
  const Clock::time_point deadline = Clock::now() + options.timeout;
  AmqpURI uri = parsed;
  // Credentials come from the environment only when the URI has none; a missing password becomes
  // empty.
  if (!uri.has_userinfo) {
    const char* user = std::getenv(kAmqpUserEnv);
    if (user == nullptr) {
      return Error::New(fmt::format("no credentials: the URI has no user information and {} "
                                    "is not set",
                                    kAmqpUserEnv),
                        ErrorKind::kAmqp);
    }
    const char* password = std::getenv(kAmqpPasswordEnv);
    uri.username = user;
    uri.password = password != nullptr ? password : "";
  }

  auto core = std::make_shared<Core>();
  core->conn = amqp_new_connection();
  if (core->conn == nullptr) return Error::New("out of memory", ErrorKind::kAmqp);

  amqp_socket_t* socket = nullptr;
  if (uri.tls) {
    socket = amqp_ssl_socket_new(core->conn);
    if (socket == nullptr) return Error::New("failed to create a TLS socket", ErrorKind::kAmqp);
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    // The system's default CA locations are loaded, and peer and hostname checks are turned on.
    if (ctx != nullptr) SSL_CTX_set_default_verify_paths(ctx);
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    timeval tv = ToTimeval(left);
    int rc = amqp_socket_open_noblock(socket, uri.host.c_str(), uri.port, &tv);
    if (rc != AMQP_STATUS_OK) {
      return Error::New(fmt::format("dial tls {}: {}", uri.Address(), amqp_error_string2(rc)),
                        rc == AMQP_STATUS_TIMEOUT ? ErrorKind::kTimeout : ErrorKind::kAmqp);
    }
  } else {
    auto fd = DialTcp(uri, deadline);
    if (!fd.ok()) return fd.error();
    socket = amqp_tcp_socket_new(core->conn);
    if (socket == nullptr) {
      // Closed here because no socket object exists yet to take the descriptor.
      close(*fd);
      return Error::New("failed to create a socket", ErrorKind::kAmqp);
    }
    amqp_tcp_socket_set_sockfd(socket, *fd);
  }
  core->sockfd = amqp_socket_get_sockfd(socket);

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The connect may have used up all the time, leaving none for the handshake.
  if (left.count() <= 0) {
    return Error::New(fmt::format("dial tcp {}: i/o timeout", uri.Address()), ErrorKind::kTimeout);
  }
  timeval handshake = ToTimeval(left);
  amqp_set_handshake_timeout(core->conn, &handshake);

  // Ask the broker to tell us when it cancels our consumer (a deleted queue) and to close
  // the connection with a reason when the login is refused.
  amqp_table_entry_t caps[2];
  caps[0].key = amqp_cstring_bytes("consumer_cancel_notify");
  caps[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  caps[0].value.value.boolean = 1;
  caps[1].key = amqp_cstring_bytes("authentication_failure_close");
  caps[1].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  caps[1].value.value.boolean = 1;
  amqp_table_entry_t props[1];
  props[0].key = amqp_cstring_bytes("capabilities");
  props[0].value.kind = AMQP_FIELD_KIND_TABLE;
  props[0].value.value.table = amqp_table_t{2, caps};
  amqp_table_t client_properties{1, props};

  // Proposes kFrameMaxCap as frame size and the heartbeat from the options; the broker's answers
  // are read back after login.
  amqp_rpc_reply_t reply = amqp_login_with_properties(
      core->conn, uri.vhost.c_str(), 0, kFrameMaxCap, options.heartbeat_seconds,
      &client_properties, AMQP_SASL_METHOD_PLAIN, uri.username.c_str(), uri.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
      // An access refusal gets a fixed text instead of the broker's wording.
      if (m->reply_code == AMQP_ACCESS_REFUSED) {
        return AmqpException(AMQP_ACCESS_REFUSED, "username or password not allowed");
      }
      return AmqpException(m->reply_code, BytesToString(m->reply_text));
    }
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      int rc = reply.library_error;
      if (rc == AMQP_STATUS_TIMEOUT) {
        return Error::New(fmt::format("dial tcp {}: i/o timeout (AMQP handshake)", uri.Address()),
                          ErrorKind::kTimeout);
      }
      if (rc == AMQP_STATUS_CONNECTION_CLOSED) {
        // A broker without authentication_failure_close just drops the connection.
        return AmqpException(AMQP_ACCESS_REFUSED, "username or password not allowed");
      }
      return Error::New(fmt::format("AMQP handshake with {} failed: {}", uri.Address(),
                                    amqp_error_string2(rc)),
                        ErrorKind::kAmqp);
    }
    return Error::New(fmt::format("AMQP handshake with {} failed", uri.Address()),
                      ErrorKind::kAmqp);
  }
  core->channel_max = amqp_get_channel_max(core->conn);
  core->frame_max = amqp_get_frame_max(core->conn);
  core->heartbeat = amqp_get_heartbeat(core->conn);
  core->Start();
  return std::make_shared<AmqpConnection>(std::move(core));
}

AmqpConnection::AmqpConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

AmqpConnection::~AmqpConnection() = default;

Result<std::shared_ptr<Channel>> AmqpConnection::OpenChannel() {
  auto ch = std::make_shared<ChannelState>();
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed || core_->close_requested) return ErrClosed();
    // A channel_max of 0 is treated as 65535.
    int max = core_->channel_max > 0 ? core_->channel_max : 65535;
    if (core_->next_channel > max) {
      return Error::New("channel id space exhausted", ErrorKind::kAmqp);
    }
    ch->id = core_->next_channel++;
  }
  // The acknowledger holds the core and the channel weakly, so messages never keep the connection
  // alive.
  ch->acknowledger = std::make_shared<ChannelAcknowledger>(core_, ch);
  auto waiter = std::make_shared<Waiter>();
  Core* core = core_.get();
  bool queued = core_->Submit([core, ch, waiter] {
    if (core->closing || core->done) {
      waiter->Finish(ErrClosed());
      return;
    }
    // Registered before open-ok is sent so that the reply finds the channel in Dispatch.
    core->channels[ch->id] = ch;
    // Queued before the send so that a failing send (which shuts the connection down)
    // or a close notice releases the caller.
    ch->calls.push_back(PendingCall{{AMQP_CHANNEL_OPEN_OK_METHOD}, waiter,
                                    [ch](const amqp_method_t&) { ch->open.store(true); }});
    amqp_channel_open_t m{};
    m.out_of_band = amqp_empty_bytes;
    core->Send(ch->id, AMQP_CHANNEL_OPEN_METHOD, &m);
  });
  if (!queued) return ErrClosed();
  // A missing answer past the deadline shuts the whole connection down.
  Error err = core_->Await(waiter, "channel.open");
  if (err) return err;
  return std::shared_ptr<Channel>(std::make_shared<AmqpChannel>(core_, ch));
}

Error AmqpConnection::Close() { return core_->Close(); }

void AmqpConnection::SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Stored as a count of steady_clock ticks, the unit Await converts back; an empty optional
  // stores 0, which means no limit.
  core_->deadline_ns.store(deadline ? deadline->time_since_epoch().count() : 0);
}

void AmqpConnection::Abandon() {
  Error reason = ErrClosed();
  // Ends without connection.close: Shutdown runs on the IO thread and the thread is then joined;
  // if Submit is refused, the thread is already ending and Join just waits for it.
  core_->Submit([core = core_.get(), reason] { core->Shutdown(reason); });
  core_->Join();
}

bool AmqpConnection::IsClosed() const {
  std::lock_guard lock(core_->mu);
  // A requested close counts as closed even before the broker has answered.
  return core_->closed || core_->close_requested;
}

int AmqpConnection::ChannelMax() const { return core_->channel_max; }
int AmqpConnection::FrameMax() const { return core_->frame_max; }
int AmqpConnection::Heartbeat() const { return core_->heartbeat; }

}  // namespace skelvar::queue
