// One HTTP/1.x connection over any Asio stream (TCP, TLS, or an in-memory stream for the
// fuzzer): Beast's parser with limits and error codes, keep-alive, pipelining, 100-continue,
// the read and idle timeouts, and the hand-off of slow handlers to a thread pool. Kept free
// of the service log so that the fuzzer, built with clang, can compile it; the server passes
// a logging function in. Each connection is used on its loop's thread, apart from what it
// hands to the pool and the serial thread, which post back to the loop.
#pragma once

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/ascii.h"
#include "common/deadline.h"
#include "http/conn_shared.h"
#include "http/conn_writer.h"
#include "http/head_charge.h"
#include "http/http_request.h"
#include "http/loop_sessions.h"
#include "http/plain_reply.h"
#include "http/request_reader.h"

namespace skelvar::http::conn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// What one read asks for: at least kMinRead, at most kReadChunk.
inline constexpr size_t kReadChunk = 16 << 10;
inline constexpr size_t kMinRead = 4 << 10;
// How long a closing connection keeps reading what the client still sends, so that the
// answer is not lost to a reset.
inline constexpr std::chrono::seconds kLingerTime{1};
// When a client refused for a full serial backlog may come back.
inline constexpr std::string_view kRetryAfterSeconds = "1";

// What a TLS connection's handshake reports when the client spoke plain HTTP.
inline error_code PlainHttpOnTlsPort() {
  return boost::system::errc::make_error_code(boost::system::errc::wrong_protocol_type);
}

// The path of a request target ("/a?b" or "http://h/a?b"), percent-decoded; nullopt when an
// escape is malformed.
std::optional<std::string> DecodedPath(std::string_view target);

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
    ArmTimer(shared_.Settings().read_timeout);
    handshake(stream_, [self = this->shared_from_this()](error_code ec) {
      if (self->closed_) return;
      if (ec == PlainHttpOnTlsPort()) return self->RefusePlainHttp();
      if (ec) return self->Close();
      self->Process();
    });
  }
  void Start() {
    loop_.Add(this, stream_.get_executor());
    ArmTimer(shared_.Settings().read_timeout);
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
    if (shared_.Settings().on_closed) shared_.Settings().on_closed();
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
        if (shared_.Stopping()) return Close();
        if (buf_.size() == 0) return WaitForRequest();
        reader_.emplace(charge_);
        dispatched_ = false;
        idle_ = false;
        since_ = std::chrono::steady_clock::now();
        // The first request's time runs from the accept (or the handshake).
        if (!first_) ArmTimer(shared_.Settings().read_timeout);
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
        if (ec == bhttp::error::header_limit) return AnswerError(kHeadTooLarge);
        return AnswerError(kBadRequest);
      }
      if (!dispatched_ && reader_->is_header_done()) return Dispatch();
    }
  }

  void WaitForRequest() {
    if (!idle_) {
      idle_ = true;
      since_ = std::chrono::steady_clock::now();
      ArmTimer(shared_.Settings().idle_timeout);
    }
    ReadMore();
  }

  void ReadMore() {
    size_t room = buf_.max_size() - buf_.size();
    if (room == 0) return AnswerError(kHeadTooLarge);
    size_t want = std::min(room, std::max(kMinRead, std::min(buf_.size(), kReadChunk)));
    if (buf_.size() + want > buf_.capacity()) {
      // What flat_buffer will allocate: twice what it holds, or what is asked if more, never
      // past its max_size. That is charged, touched or not, before it is taken. (Sizes of
      // its own choosing, rather than exact ones, keep the heap easy to give back.)
      const size_t grown = std::min(buf_.max_size(), std::max(2 * buf_.size(), buf_.size() + want));
      if (!charge_.SetBuffer(grown)) return AnswerError(kHeadTooLarge);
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
    request_.emplace(reader_->TakeRequest());
    HttpRequest& req = *request_;
    if (req.version >= 11 && !req.headers.Has("Host")) return AnswerError(kMissingHost);
    std::optional<std::string> path = DecodedPath(req.target);
    if (!path) return AnswerError(kInvalidUri);
    req.path = std::move(*path);
    req.remote_address = remote_;
    if (!charge_.AddParsed(HeapBytes(req.path) + HeapBytes(req.remote_address)))
      return AnswerError(kHeadTooLarge);
    bool keep = reader_->keep_alive();
    reader_->CheckDeclaredLength();
    if (!reader_->is_done()) {
      bool expects = ascii::EqualFold(req.Header("Expect"), "100-continue");
      if (reader_->BodyOverLimit()) {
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
    const SharedSettings& settings = shared_.Settings();
    if (settings.serial && settings.serial_step) step = settings.serial_step(*request_);
    if (!step) return RunHandler(keep);
    if (!shared_.EnterSerialBacklog()) return AnswerError(kTryAgainLater, kRetryAfterSeconds);
    // Waiting for its turn, the connection may be shed near the descriptor limit: a queue of
    // logins must not shut new clients out.
    busy_ = false;
    const int fd = NativeSocket(beast::get_lowest_layer(stream_));
    settings.serial([self = this->shared_from_this(), step = std::move(step), keep, fd] {
      self->shared_.LeaveSerialBacklog();
      // A stop skips the steps still queued, and their requests: only the step running
      // delays it. So does a client that has gone while it waited, whose step would be
      // bcrypt for nobody. (Should the loop close the connection while this looks, `fd` may
      // be another's by then: closed, ours goes either way, or open, and the step runs in
      // vain.)
      const Peer peer = PeerState(fd);
      bool skipped = self->shared_.Stopping() || self->gone_.load(std::memory_order_relaxed) ||
                     peer != Peer::kThere;
      if (!skipped) {
        try {
          step();
        } catch (const std::exception& e) {
          self->LogError("http: serial step for " + self->remote_ + ": " + e.what());
        }
      }
      // A client that only half-closed may still read: it is told to come back (a closed
      // one gets the answer as a reset, which costs nothing), and its bcrypt is not run.
      const bool tell = skipped && peer == Peer::kClosed && !self->shared_.Stopping();
      asio::post(self->stream_.get_executor(), [self, keep, skipped, tell] {
        if (self->closed_) return;
        if (tell) return self->AnswerError(kTryAgainLater, kRetryAfterSeconds);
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
    const SharedSettings& settings = shared_.Settings();
    if (!settings.offload || (settings.quick && settings.quick(req))) {
      ConnWriter w(req.version, head, keep, nullptr);
      bool threw = Invoke(w, req);
      return Complete(w, threw);
    }
    auto w = std::make_shared<ConnWriter>(req.version, head, keep, this);
    // The loop leaves the request alone until Complete.
    settings.offload([self = this->shared_from_this(), w] {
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
      shared_.Settings().handler(w, req);
      return false;
    } catch (const std::exception& e) {
      LogError("http: panic serving " + remote_ + ": " + e.what());
    } catch (...) {
      LogError("http: panic serving " + remote_ + ": unknown exception");
    }
    return true;
  }

  void LogError(const std::string& text) {
    if (shared_.Settings().log_error) shared_.Settings().log_error(text);
  }

  // Sends what the handler left (on the loop).
  void Complete(ConnWriter& w, bool threw) {
    if (closed_) return;
    ReleaseRequest();
    if (threw) {
      if (w.Streamed()) return Close();
      return AnswerError(kInternalServerError);
    }
    if (w.Streamed()) return AfterAnswer(w.KeepAlive());
    Send(w.TakeResponse(shared_.Stopping()), false);
  }

  // Plain HTTP on the TLS port: said in plain text, which a person with curl can read.
  void RefusePlainHttp() {
    busy_ = true;
    StopTimer();
    ConnWriter w(11, false, false, nullptr);
    PlainError(w, kPlainHttpToHttps);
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
  void AnswerError(const PlainReply& reply, std::string_view retry_after = {}) {
    busy_ = true;
    StopTimer();
    ReleaseRequest();
    ConnWriter w(11, false, false, nullptr);
    if (!retry_after.empty()) w.SetHeader("Retry-After", std::string(retry_after));
    PlainError(w, reply);
    Send(w.TakeResponse(true), true);
  }

  void Send(bhttp::response<bhttp::string_body> res, bool after_error) {
    bool keep = !after_error && res.keep_alive();
    ArmTimer(shared_.Settings().write_timeout);  // what comes after the answer sets the next one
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
    if (!keep || (reader_ && reader_->BodyOverLimit())) return Linger();
    // The rest of the body (discarded), then the next request.
    if (reader_ && !reader_->is_done()) ArmTimer(shared_.Settings().read_timeout);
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
      ArmTimer(shared_.Settings().write_timeout);
      bhttp::async_write_header(stream_, sr, std::move(done));
    });
  }
  error_code SendBody(std::string_view data, bool chunked) override {
    auto bytes = asio::buffer(data.data(), data.size());
    if (!chunked)
      return OnLoop([&](auto done) { asio::async_write(stream_, bytes, std::move(done)); });
    return OnLoop(
        [&](auto done) { asio::async_write(stream_, bhttp::make_chunk(bytes), std::move(done)); });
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
