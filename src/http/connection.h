// One HTTP/1.x connection over any Asio stream (TCP, TLS, or an in-memory stream for the
// fuzzer): Beast's parser with limits and error codes, keep-alive, pipelining, 100-continue,
// the read and idle timeouts, and the hand-off of slow handlers to a thread pool. Kept free
// of the service log so that the fuzzer, built with clang, can compile it; the server passes
// a logging function in.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/ascii.h"
#include "common/deadline.h"
#include "http/types.h"

namespace skelvar::http::conn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// The largest request head (request line and fields) taken, as Go's servers take; larger
// ones get 431. It also bounds what an unfinished head holds: a read buffer of at most
// kHeadLimit + kReadChunk.
inline constexpr size_t kHeadLimit = 1 << 20;
// What a head costs is its read buffer and the request it is parsed into, whose strings and
// field table take 20 times the bytes of a head of tiny fields. The first kHeadFree bytes
// of that are each connection's own: every ordinary request fits, so a new client gets in
// while hostile heads hold the rest. Beyond them a head draws on kHeadBudget, shared by all
// connections, and one that finds no room there gets 431 like a head over the limit (the
// client may try again). Heads held at once thus take at most kHeadBudget plus kHeadFree per
// connection, whatever their shape.
inline constexpr size_t kHeadFree = 16 << 10;
inline constexpr size_t kHeadBudget = 128 << 20;
// Fields one head may have; more get 431. Go takes any number within kHeadLimit, so this
// is set far above what any client sends: the budget bounds the memory, this the work of
// one head.
inline constexpr size_t kMaxHeadFields = 1000;
// A body nobody reads is discarded after the answer up to this size; a longer one closes
// the connection instead, so that a client cannot keep the server reading for nothing.
inline constexpr uint64_t kBodyDiscardLimit = 1 << 20;
inline constexpr size_t kReadChunk = 16 << 10;
inline constexpr size_t kMinRead = 4 << 10;
// An answer up to this size goes out whole with a Content-Length; a longer one from a
// pool thread streams (chunked on HTTP/1.1, ended by the close on HTTP/1.0).
inline constexpr size_t kStreamThreshold = 64 << 10;
// How long a closing connection keeps reading what the client still sends, so that the
// answer is not lost to a reset.
inline constexpr std::chrono::seconds kLingerTime{1};
// The write timeout when the server is given none.
inline constexpr std::chrono::minutes kDefaultWriteTimeout{3};

// What a TLS connection's handshake reports when the client spoke plain HTTP.
inline error_code PlainHttpOnTlsPort() {
  return boost::system::errc::make_error_code(boost::system::errc::wrong_protocol_type);
}

// The path of a request target ("/a?b" or "http://h/a?b"), percent-decoded; nullopt when an
// escape is malformed.
std::optional<std::string> DecodedPath(std::string_view target);
// The Date header value of the current second (RFC 1123, GMT).
const std::string& HttpDate();

// What every connection of one server shares; read-only while serving, but `stopping` and
// the counters.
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

// Heap bytes a block of `n` bytes takes with its allocator's header, as glibc lays it out.
constexpr size_t HeapBlock(size_t n) {
  return n == 0 ? 0 : std::max<size_t>(32, (n + sizeof(size_t) + 15) & ~size_t{15});
}
// Heap bytes of a string: none while its text fits inside the object.
inline size_t HeapBytes(const std::string& s) {
  const char* self = reinterpret_cast<const char*>(&s);
  if (s.data() >= self && s.data() < self + sizeof s) return 0;
  return HeapBlock(s.capacity() + 1);
}

// The head memory one connection holds (its read buffer and its parsed request), and what of
// it is drawn on the shared budget: all beyond kHeadFree. Used on the connection's loop; it
// gives everything back when destroyed, on whichever thread lets go of the connection last.
class HeadCharge {
 public:
  explicit HeadCharge(Shared& shared) : shared_(shared) {}
  ~HeadCharge() {
    shared_.head_bytes.fetch_sub(drawn_);
    if (Held() > 0 && shared_.on_freed) shared_.on_freed(Held());
  }
  HeadCharge(const HeadCharge&) = delete;
  HeadCharge& operator=(const HeadCharge&) = delete;

  // Each false, with nothing changed, when the shared budget has no room for it. Call them
  // after the memory is freed or before it is taken.
  bool SetBuffer(size_t bytes) { return Update(bytes, parsed_); }
  bool AddParsed(size_t bytes) { return Update(buffer_, parsed_ + bytes); }
  void ClearParsed() { (void)Update(buffer_, 0); }

  size_t Held() const { return buffer_ + parsed_; }

 private:
  bool Update(size_t buffer, size_t parsed) {
    size_t total = buffer + parsed;
    size_t want = total > kHeadFree ? total - kHeadFree : 0;
    if (want > drawn_) {
      size_t more = want - drawn_;
      if (shared_.head_bytes.fetch_add(more) + more > shared_.head_budget) {
        shared_.head_bytes.fetch_sub(more);
        return false;
      }
    } else if (want < drawn_) {
      shared_.head_bytes.fetch_sub(drawn_ - want);
      // The caller has freed it. What stays within kHeadFree is told only at the end, so
      // that ordinary requests never count.
      if (shared_.on_freed) shared_.on_freed(drawn_ - want);
    }
    drawn_ = want;
    buffer_ = buffer;
    parsed_ = parsed;
    return true;
  }

  Shared& shared_;
  size_t buffer_ = 0;
  size_t parsed_ = 0;
  size_t drawn_ = 0;  // of shared_.head_bytes
};

// Reads one request head into an HttpRequest and counts (discards) its body. Fields are kept
// in our own strings, not in Beast's field table, which throws on a field over 64 KiB. What
// the parsed request takes is charged to `charge` as it grows: Beast hands the fields over
// only once the whole head is in the buffer, and then all at once.
class RequestReader final : public bhttp::basic_parser<true> {
 public:
  explicit RequestReader(HeadCharge& charge) : charge_(charge) {
    header_limit(kHeadLimit);
    // Bodies are discarded, never stored (see Discard). Not boost::none: Beast 1.74 compares
    // the length against the empty optional and refuses every body.
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(false);             // stop after the head, so that the handler runs first
  }

  HttpRequest request;
  // The body is longer than kBodyDiscardLimit: the connection ends after the answer.
  bool body_over_limit = false;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code& ec) override {
    request.method.assign(method.data(), method.size());
    request.target.assign(target.data(), target.size());
    request.version = version >= 11 ? 11 : 10;
    if (!charge_.AddParsed(HeapBytes(request.method) + HeapBytes(request.target)))
      ec = bhttp::error::header_limit;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_method;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    if (++fields_ > kMaxHeadFields) {
      ec = bhttp::error::header_limit;
      return;
    }
    const auto& all = request.headers.All();
    const size_t slots = all.capacity();
    request.headers.Add(std::string(name), std::string(value));
    size_t cost = HeapBytes(all.back().first) + HeapBytes(all.back().second);
    // A table that grew has freed its old block.
    constexpr size_t kSlot = sizeof(all.back());
    cost += HeapBlock(all.capacity() * kSlot) - HeapBlock(slots * kSlot);
    if (!charge_.AddParsed(cost)) ec = bhttp::error::header_limit;
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return Discard(body.size(), ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return Discard(body.size(), ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t Discard(size_t n, error_code& ec) {
    body_seen_ += n;
    if (body_seen_ > kBodyDiscardLimit) {
      body_over_limit = true;
      ec = bhttp::error::body_limit;
    }
    return n;
  }

  HeadCharge& charge_;
  size_t fields_ = 0;
  uint64_t body_seen_ = 0;
};

// Collects a handler's answer. On the loop it holds the whole answer; on a pool thread it
// streams through its Sink once the answer outgrows kStreamThreshold.
class ConnWriter final : public ResponseWriter {
 public:
  // Sends on the connection's loop and waits for the result (called on a pool thread).
  class Sink {
   public:
    virtual error_code SendHead(bhttp::response<bhttp::empty_body>& head) = 0;
    virtual error_code SendBody(std::string_view data, bool chunked) = 0;
    virtual error_code SendLastChunk() = 0;

   protected:
    ~Sink() = default;
  };

  ConnWriter(int version, bool head, bool keep_alive, Sink* sink)
      : version_(version), head_(head), keep_alive_(keep_alive), sink_(sink) {}

  void SetHeader(std::string name, std::string value) override;
  void WriteHeader(int status) override;
  skelvar::Error Write(std::string_view data) override;

  bool Streamed() const { return streaming_; }
  bool Failed() const { return static_cast<bool>(failed_); }
  // After a streamed answer: may the connection carry another request?
  bool KeepAlive() const { return keep_alive_ && !failed_; }
  // Ends a streamed answer (on the handler's thread).
  void EndStream();
  // The whole answer of a writer that never streamed; `stopping` forbids keep-alive.
  bhttp::response<bhttp::string_body> TakeResponse(bool stopping);

 private:
  bool BodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }
  template <class Body>
  void FillHead(bhttp::response<Body>& res, bool streaming);
  void StartStreaming();
  void Send(std::string_view data);

  int version_;
  bool head_;
  bool keep_alive_;
  Sink* sink_;
  int status_ = 0;
  Headers headers_;
  std::string buffer_;
  size_t written_ = 0;
  bool streaming_ = false;
  skelvar::Error failed_;
};

// What a loop's list of connections needs from each of them.
class Session {
 public:
  virtual ~Session() = default;
  // Ends the connection if it waits for a request (shutdown).
  virtual void CloseIfIdle() = 0;
  virtual void Close() = 0;

  // Waiting for a request, or reading one; not while a handler or a write is under way.
  bool Sheddable() const { return !busy_; }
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

inline void ShutdownSend(asio::ip::tcp::socket& s) {
  error_code ec;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}
template <class Other>
void ShutdownSend(Other&) {}  // in-memory streams just close

// The socket's descriptor, for PeerGone; -1 for in-memory streams.
inline int NativeSocket(asio::ip::tcp::socket& s) { return s.native_handle(); }
template <class Other>
int NativeSocket(Other&) {
  return -1;
}

// Whether the client on `fd` is still there for a request of its that waits: kClosed, it
// has ended its sending side (a FIN; a close and a half-close look the same here); kGone,
// it reset the connection. Sees a FIN behind bytes not read yet too (a TLS close_notify,
// say), which a read would not; and it may run on a thread other than the connection's loop.
enum class Peer { kThere, kClosed, kGone };
inline Peer PeerState(int fd) {
  if (fd < 0) return Peer::kThere;
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return Peer::kThere;
  if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return Peer::kGone;
  return (p.revents & POLLRDHUP) != 0 ? Peer::kClosed : Peer::kThere;
}

template <class Stream>
class Connection final : public Session,
                         public ConnWriter::Sink,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  // `keep` holds what the stream refers to (a TLS context) for as long as the connection.
  Connection(std::shared_ptr<void> keep, Stream stream, Shared& shared, LoopSessions& loop,
             std::string remote)
      : keep_(std::move(keep)),
        stream_(std::move(stream)),
        shared_(shared),
        loop_(loop),
        remote_(std::move(remote)),
        charge_(shared),
        buf_(kHeadLimit + kReadChunk) {}

  ~Connection() override { loop_.Remove(this); }

  // Starts serving; `handshake` runs the TLS handshake first.
  template <class Handshake>
  void Start(Handshake handshake) {
    loop_.Add(this, stream_.get_executor());
    ArmTimer(shared_.read_timeout);
    handshake(stream_, [self = this->shared_from_this()](error_code ec) {
      if (self->closed_) return;
      if (ec == PlainHttpOnTlsPort()) return self->RefusePlainHttp();
      if (ec) return self->Close();
      self->Process();
    });
  }
  void Start() {
    loop_.Add(this, stream_.get_executor());
    ArmTimer(shared_.read_timeout);
    Process();
  }

  void CloseIfIdle() override {
    if (idle_ && !reader_) Close();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    gone_.store(true, std::memory_order_relaxed);
    idle_ = false;
    deadline_ = std::chrono::steady_clock::time_point::max();
    beast::close_socket(beast::get_lowest_layer(stream_));
    loop_.Remove(this);
    // The buffer and the request go (and are given back to the budget) with the last
    // handler that holds this connection.
    if (shared_.on_closed) shared_.on_closed();
  }

 private:
  using Self = std::shared_ptr<Connection>;

  // The read loop: parse what is buffered, read more when the parser needs it.
  void Process() {
    for (;;) {
      if (closed_) return;
      if (reader_ && dispatched_ && reader_->is_done()) {
        reader_.reset();
        // A large head grew the buffer; a kept-alive connection needs no more than a chunk.
        if (buf_.capacity() > 2 * kReadChunk && buf_.size() <= kReadChunk) {
          buf_.shrink_to_fit();
          charge_.SetBuffer(buf_.capacity());
        }
      }
      if (!reader_) {
        if (shared_.stopping.load(std::memory_order_relaxed)) return Close();
        if (buf_.size() == 0) return WaitForRequest();
        reader_.emplace(charge_);
        dispatched_ = false;
        idle_ = false;
        since_ = std::chrono::steady_clock::now();
        // The first request's time runs from the accept (or the handshake).
        if (!first_) ArmTimer(shared_.read_timeout);
        first_ = false;
      }
      if (buf_.size() == 0) return ReadMore();
      error_code ec;
      size_t used = reader_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::need_more) {
        if (used == 0 || buf_.size() == 0) return ReadMore();
        continue;
      }
      if (ec) {
        if (dispatched_) return Linger();  // a body past the limit, or a broken chunk
        if (ec == bhttp::error::header_limit)
          return AnswerError(431, "431 Request Header Fields Too Large");
        return AnswerError(400, "400 Bad Request");
      }
      if (!dispatched_ && reader_->is_header_done()) return Dispatch();
    }
  }

  void WaitForRequest() {
    if (!idle_) {
      idle_ = true;
      since_ = std::chrono::steady_clock::now();
      ArmTimer(shared_.idle_timeout);
    }
    ReadMore();
  }

  void ReadMore() {
    size_t room = buf_.max_size() - buf_.size();
    if (room == 0) return AnswerError(431, "431 Request Header Fields Too Large");
    size_t want = std::min(room, std::max(kMinRead, std::min(buf_.size(), kReadChunk)));
    if (buf_.size() + want > buf_.capacity()) {
      // What flat_buffer will allocate: twice what it holds, or what is asked if more, never
      // past its max_size. That is charged, touched or not, before it is taken. (Sizes of
      // its own choosing, rather than exact ones, keep the heap easy to give back.)
      const size_t grown =
          std::min(buf_.max_size(), std::max(2 * buf_.size(), buf_.size() + want));
      if (!charge_.SetBuffer(grown)) return AnswerError(431, "431 Request Header Fields Too Large");
      buf_.reserve(grown);
    }
    stream_.async_read_some(buf_.prepare(want),
                            [self = this->shared_from_this()](error_code ec, size_t n) {
                              if (self->closed_) return;
                              if (ec) return self->Close();
                              self->buf_.commit(n);
                              self->Process();
                            });
  }

  // Past `d` from now the loop's sweep closes the connection without an answer (a request
  // that is late, a connection that stayed idle, a linger that is over).
  void ArmTimer(std::chrono::steady_clock::duration d) {
    if (d <= std::chrono::steady_clock::duration::zero()) return StopTimer();
    deadline_ = DeadlineAfter(d);
    loop_.Due(this);
  }
  void StopTimer() { deadline_ = std::chrono::steady_clock::time_point::max(); }

  void Dispatch() {
    dispatched_ = true;
    busy_ = true;
    StopTimer();
    // Kept here, not in the handlers that run it, so that what it costs stays charged until
    // it is freed (see ReleaseRequest).
    request_.emplace(std::move(reader_->request));
    HttpRequest& req = *request_;
    if (req.version >= 11 && !req.headers.Has("Host"))
      return AnswerError(400, "400 Bad Request: missing required Host header");
    std::optional<std::string> path = DecodedPath(req.target);
    if (!path) return AnswerError(400, "400 Bad Request: invalid URI");
    req.path = std::move(*path);
    req.remote_address = remote_;
    if (!charge_.AddParsed(HeapBytes(req.path) + HeapBytes(req.remote_address)))
      return AnswerError(431, "431 Request Header Fields Too Large");
    bool keep = reader_->keep_alive();
    if (auto length = reader_->content_length(); length && *length > kBodyDiscardLimit)
      reader_->body_over_limit = true;
    if (!reader_->is_done()) {
      bool expects = ascii::EqualFold(req.Header("Expect"), "100-continue");
      if (reader_->body_over_limit) {
        keep = false;  // not worth reading: answer and close
      } else if (expects && req.version >= 11) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = this->shared_from_this(), keep](error_code ec, size_t) {
                            if (self->closed_) return;
                            if (ec) return self->Close();
                            self->Run(keep);
                          });
        return;
      }
    }
    Run(keep);
  }

  // Runs the request's serial step first when it has one, then its handler.
  void Run(bool keep) {
    std::function<void()> step;
    if (shared_.serial && shared_.serial_step) step = shared_.serial_step(*request_);
    if (!step) return RunHandler(keep);
    if (shared_.serial_waiting.fetch_add(1) >= shared_.serial_backlog) {
      shared_.serial_waiting.fetch_sub(1);
      if (shared_.on_serial_full) shared_.on_serial_full();
      return AnswerError(503, "503 Service Unavailable", "1");
    }
    // Waiting for its turn, the connection may be shed near the descriptor limit: a queue of
    // logins must not shut new clients out.
    busy_ = false;
    const int fd = NativeSocket(beast::get_lowest_layer(stream_));
    shared_.serial([self = this->shared_from_this(), step = std::move(step), keep, fd] {
      self->shared_.serial_waiting.fetch_sub(1);
      // A stop skips the steps still queued, and their requests: only the step running
      // delays it. So does a client that has gone while it waited, whose step would be
      // bcrypt for nobody. (Should the loop close the connection while this looks, `fd` may
      // be another's by then: closed, ours goes either way, or open, and the step runs in
      // vain.)
      const Peer peer = PeerState(fd);
      bool skipped = self->shared_.stopping.load(std::memory_order_relaxed) ||
                     self->gone_.load(std::memory_order_relaxed) || peer != Peer::kThere;
      if (!skipped) {
        try {
          step();
        } catch (const std::exception& e) {
          self->LogError("http: serial step for " + self->remote_ + ": " + e.what());
        }
      }
      // A client that only half-closed may still read: it is told to come back (a closed
      // one gets the answer as a reset, which costs nothing), and its bcrypt is not run.
      const bool tell = skipped && peer == Peer::kClosed &&
                        !self->shared_.stopping.load(std::memory_order_relaxed);
      asio::post(self->stream_.get_executor(), [self, keep, skipped, tell] {
        if (self->closed_) return;
        if (tell) return self->AnswerError(503, "503 Service Unavailable", "1");
        if (skipped) return self->Close();
        self->busy_ = true;
        self->RunHandler(keep);
      });
    });
  }

  // Runs the handler on the loop or on the pool; exceptions end at this entry.
  void RunHandler(bool keep) {
    const HttpRequest& req = *request_;
    bool head = req.method == "HEAD";
    if (!shared_.offload || (shared_.quick && shared_.quick(req))) {
      ConnWriter w(req.version, head, keep, nullptr);
      bool threw = Invoke(w, req);
      return Complete(w, threw);
    }
    auto w = std::make_shared<ConnWriter>(req.version, head, keep, this);
    // The loop leaves the request alone until Complete.
    shared_.offload([self = this->shared_from_this(), w] {
      bool threw = self->Invoke(*w, *self->request_);
      if (!threw && w->Streamed()) w->EndStream();
      asio::post(self->stream_.get_executor(), [self, w, threw] { self->Complete(*w, threw); });
    });
  }

  // The request is answered: its memory goes back.
  void ReleaseRequest() {
    request_.reset();
    charge_.ClearParsed();
  }

  bool Invoke(ConnWriter& w, const HttpRequest& req) {
    try {
      shared_.handler(w, req);
      return false;
    } catch (const std::exception& e) {
      LogError("http: panic serving " + remote_ + ": " + e.what());
    } catch (...) {
      LogError("http: panic serving " + remote_ + ": unknown exception");
    }
    return true;
  }

  void LogError(const std::string& text) {
    if (shared_.log_error) shared_.log_error(text);
  }

  // Sends what the handler left (on the loop).
  void Complete(ConnWriter& w, bool threw) {
    if (closed_) return;
    ReleaseRequest();
    if (threw) {
      if (w.Streamed()) return Close();
      return AnswerError(500, "Internal Server Error");
    }
    if (w.Streamed()) return AfterAnswer(w.KeepAlive());
    Send(w.TakeResponse(shared_.stopping.load(std::memory_order_relaxed)), false);
  }

  // Plain HTTP on the TLS port: said in plain text, which a person with curl can read.
  void RefusePlainHttp() {
    busy_ = true;
    StopTimer();
    ConnWriter w(11, false, false, nullptr);
    PlainError(w, "Client sent an HTTP request to an HTTPS server.", 400);
    out_.emplace(w.TakeResponse(true));
    bhttp::async_write(beast::get_lowest_layer(stream_), *out_,
                       [self = this->shared_from_this()](error_code ec, size_t) {
                         self->out_.reset();
                         if (self->closed_) return;
                         if (ec) return self->Close();
                         self->Linger();
                       });
  }

  // Answers and closes; `retry_after` (seconds) when the client may try again then.
  void AnswerError(int status, std::string_view message, std::string_view retry_after = {}) {
    busy_ = true;
    StopTimer();
    ReleaseRequest();
    ConnWriter w(11, false, false, nullptr);
    if (!retry_after.empty()) w.SetHeader("Retry-After", std::string(retry_after));
    PlainError(w, message, status);
    Send(w.TakeResponse(true), true);
  }

  void Send(bhttp::response<bhttp::string_body> res, bool after_error) {
    bool keep = !after_error && res.keep_alive();
    ArmTimer(shared_.write_timeout);  // what comes after the answer sets the next one
    out_.emplace(std::move(res));
    bhttp::async_write(stream_, *out_,
                       [self = this->shared_from_this(), keep, after_error](error_code ec, size_t) {
                         self->out_.reset();
                         if (self->closed_) return;
                         if (ec) return self->Close();
                         if (after_error) return self->Linger();
                         self->AfterAnswer(keep);
                       });
  }

  void AfterAnswer(bool keep) {
    busy_ = false;
    if (!keep || (reader_ && reader_->body_over_limit)) return Linger();
    // The rest of the body (discarded), then the next request.
    if (reader_ && !reader_->is_done()) ArmTimer(shared_.read_timeout);
    Process();
  }

  // Sends FIN, then reads and drops what the client still sends for a moment, so that the
  // answer reaches it instead of a reset.
  void Linger() {
    if (closed_) return;
    reader_.reset();
    ReleaseRequest();
    if (buf_.capacity() > kMinRead) {
      buf_.clear();
      buf_.shrink_to_fit();
      buf_.reserve(kMinRead);  // what DrainSome reads into
      charge_.SetBuffer(buf_.capacity());
    }
    busy_ = false;
    idle_ = true;  // a shutdown or the descriptor limit may end it at once
    ShutdownSend(beast::get_lowest_layer(stream_));
    ArmTimer(kLingerTime);
    DrainSome();
  }
  void DrainSome() {
    buf_.clear();
    beast::get_lowest_layer(stream_).async_read_some(
        buf_.prepare(kMinRead), [self = this->shared_from_this()](error_code ec, size_t) {
          if (self->closed_) return;
          if (ec) return self->Close();
          self->DrainSome();
        });
  }

  // ConnWriter::Sink: a pool thread hands each piece to the loop and waits for it.
  template <class Op>
  error_code OnLoop(Op op) {
    auto done = std::make_shared<std::promise<error_code>>();
    std::future<error_code> result = done->get_future();
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), &op, done] {
      if (self->closed_) return done->set_value(asio::error::operation_aborted);
      op([done](error_code ec, size_t) { done->set_value(ec); });
    });
    return result.get();
  }
  error_code SendHead(bhttp::response<bhttp::empty_body>& head) override {
    bhttp::serializer<false, bhttp::empty_body> sr{head};
    return OnLoop([&](auto done) {
      // A streamed answer has the write timeout from its head to its last chunk.
      ArmTimer(shared_.write_timeout);
      bhttp::async_write_header(stream_, sr, std::move(done));
    });
  }
  error_code SendBody(std::string_view data, bool chunked) override {
    auto bytes = asio::buffer(data.data(), data.size());
    if (!chunked)
      return OnLoop([&](auto done) { asio::async_write(stream_, bytes, std::move(done)); });
    return OnLoop([&](auto done) {
      asio::async_write(stream_, bhttp::make_chunk(bytes), std::move(done));
    });
  }
  error_code SendLastChunk() override {
    return OnLoop(
        [&](auto done) { asio::async_write(stream_, bhttp::make_chunk_last(), std::move(done)); });
  }

  std::shared_ptr<void> keep_;
  Stream stream_;
  Shared& shared_;
  LoopSessions& loop_;
  std::string remote_;
  // Before what it charges for, so that it goes after them.
  HeadCharge charge_;
  beast::flat_buffer buf_;
  std::optional<RequestReader> reader_;
  // From its dispatch until it is answered. Touched by the loop only while no handler or
  // serial step has it.
  std::optional<HttpRequest> request_;
  std::optional<bhttp::response<bhttp::string_body>> out_;
  bool dispatched_ = false;
  bool first_ = true;
  bool closed_ = false;
  // closed_ for the serial thread.
  std::atomic<bool> gone_{false};
};

}  // namespace skelvar::http::conn
