// HttpServer: Beast parses the requests; the sockets, the event loop and the response
// framing are ours. One thread waits on epoll for every connection and answers the quick
// requests itself (no context switch per request, which is what a thread per connection
// costs); any other request gets a thread of its own for as long as its handler runs, so a
// slow handler never holds up the loop or another request.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/status.h"
#include "http/types.h"
#include "logging/logger.h"

namespace skelvar::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kHeaderLimit = 1 << 20;  // the largest request head we accept
constexpr size_t kBodyLimit = 1 << 20;    // no route of ours reads a request body
// Responses up to this size go out in one piece with a Content-Length; longer ones stream.
constexpr size_t kBufferLimit = 64 << 10;

// The errno text as Go prints it: strerror with a lower-case first letter.
std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string FormatAddress(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(in4->sin_port));
}

// RFC 1123 in GMT, as the Date header wants it.
const std::string& HttpDate() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_second = now;
  }
  return cached;
}

// "content-type" -> "Content-Type".
std::string CanonicalKey(std::string key) {
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return key;
}

// A content type for a body whose handler named none.
std::string SniffContentType(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r'))
    ++i;
  std::string_view rest = body.substr(i);
  auto starts_fold = [&](std::string_view prefix) {
    return rest.size() >= prefix.size() && EqualFold(rest.substr(0, prefix.size()), prefix);
  };
  if (starts_fold("<!doctype html") || starts_fold("<html")) return "text/html; charset=utf-8";
  for (unsigned char c : body.substr(0, 512)) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b)
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Holds a response until the handler is done (so it can carry a Content-Length), or streams
// it once it outgrows the buffer: chunked on HTTP/1.1, delimited by the close on HTTP/1.0.
// A writer for the event loop (`fd` < 0) never streams: the loop takes the whole response
// and sends it without blocking.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(int fd, int version, bool head, bool keep_alive)
      : fd_(fd), version_(version), head_(head), keep_alive_(keep_alive) {}

  void SetHeader(std::string name, std::string value) override {
    if (!status_) headers_.Set(std::move(name), std::move(value));
  }

  void WriteHeader(int status) override {
    if (status_) return;
    status_ = status < 100 || status > 999 ? 500 : status;
  }

  Error Write(std::string_view data) override {
    if (!status_) WriteHeader(200);
    if (failed_) return failed_;
    if (!BodyAllowed()) return Error::New("http: request method or response status code does not allow body");
    written_ += data.size();
    if (head_) return Error();
    if (!streaming_) {
      buffer_.append(data);
      if (fd_ < 0 || buffer_.size() <= kBufferLimit) return Error();
      StartStreaming();
      return failed_;
    }
    SendBody(data);
    return failed_;
  }

  // Completes the response. False when the connection cannot carry another request.
  bool Finish(bool shutting_down) {
    if (!status_) WriteHeader(200);
    if (shutting_down) keep_alive_ = false;
    if (failed_) return false;
    if (!streaming_) {
      bool keep = false;
      return SendAll(fd_, TakeResponse(shutting_down, &keep)) && keep;
    }
    if (version_ >= 11 && !SendAll(fd_, "0\r\n\r\n")) return false;
    return keep_alive_;
  }

  // The whole response of a writer that never streamed; `keep` tells whether the
  // connection may carry another request.
  std::string TakeResponse(bool shutting_down, bool* keep) {
    if (!status_) WriteHeader(200);
    if (shutting_down) keep_alive_ = false;
    std::string out = Head(false);
    if (!head_) out += buffer_;
    *keep = keep_alive_;
    return out;
  }

 private:
  bool BodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }

  void StartStreaming() {
    streaming_ = true;
    if (version_ < 11) keep_alive_ = false;
    std::string out = Head(true);
    if (!SendAll(fd_, out)) {
      failed_ = Error::New("write: broken pipe", ErrorKind::kSystem, EPIPE);
      return;
    }
    std::string pending;
    pending.swap(buffer_);
    SendBody(pending);
  }

  void SendBody(std::string_view data) {
    if (data.empty()) return;
    bool ok;
    if (version_ >= 11) {
      char size[32];
      auto r = std::to_chars(size, size + sizeof size, data.size(), 16);
      std::string frame(size, r.ptr);
      frame += "\r\n";
      frame += data;
      frame += "\r\n";
      ok = SendAll(fd_, frame);
    } else {
      ok = SendAll(fd_, data);
    }
    if (!ok) failed_ = Error::New("write: broken pipe", ErrorKind::kSystem, EPIPE);
  }

  std::string Head(bool streaming) {
    std::string out = version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status_);
    out += ' ';
    out += StatusText(status_);
    out += "\r\n";
    if (BodyAllowed() && !headers_.Has("Content-Type") && written_ > 0)
      headers_.Set("Content-Type", SniffContentType(buffer_));
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [k, v] : headers_.All()) {
      std::string key = CanonicalKey(k);
      if (key == "Content-Length" || key == "Transfer-Encoding" || key == "Connection" ||
          key == "Date")
        continue;
      fields.emplace_back(std::move(key), v);
    }
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : fields) {
      out += k;
      out += ": ";
      // A value cannot be allowed to start a header of its own.
      for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
      out += "\r\n";
    }
    out += "Date: ";
    out += HttpDate();
    out += "\r\n";
    if (BodyAllowed()) {
      if (!streaming) {
        out += "Content-Length: " + std::to_string(written_) + "\r\n";
      } else if (version_ >= 11) {
        out += "Transfer-Encoding: chunked\r\n";
      }
    }
    if (!keep_alive_) {
      out += "Connection: close\r\n";
    } else if (version_ < 11) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  int fd_;
  int version_;
  bool head_;
  bool keep_alive_;
  int status_ = 0;
  Headers headers_;
  std::string buffer_;
  size_t written_ = 0;
  bool streaming_ = false;
  Error failed_;
};

// The path of a request target, in origin form ("/a?b") or absolute form ("http://h/a?b").
std::string RequestPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  size_t scheme = target.find("://");
  if (scheme != std::string_view::npos && target.find('/') > scheme) {
    size_t slash = target.find('/', scheme + 3);
    return slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
  }
  return std::string(target);
}

// The whole text of a short plain error reply that ends the connection.
std::string SimpleResponse(int version, int status, std::string_view body) {
  ConnWriter w(-1, version, false, false);
  PlainError(w, body, status);
  bool keep = false;
  return w.TakeResponse(true, &keep);
}

struct Listener {
  int fd = -1;
  std::string address;  // as bound, for error texts
};

Result<Listener> Listen(const std::string& address) {
  auto fail = [&](std::string text) { return Error::New("listen tcp: " + std::move(text)); };
  std::string host, port;
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string::npos) return fail("address " + address + ": missing ']' in address");
    host = address.substr(1, end - 1);
    if (end + 1 >= address.size() || address[end + 1] != ':')
      return fail("address " + address + ": missing port in address");
    port = address.substr(end + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail("address " + address + ": missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos)
      return fail("address " + address + ": too many colons in address");
    port = address.substr(colon + 1);
  }
  int port_number = 0;
  if (!port.empty()) {
    auto r = std::from_chars(port.data(), port.data() + port.size(), port_number);
    if (r.ec != std::errc() || r.ptr != port.data() + port.size())
      return fail("lookup tcp/" + port + ": unknown port");
    if (port_number < 0 || port_number > 65535) return fail("address " + address + ": invalid port");
  }

  sockaddr_storage ss{};
  socklen_t len = 0;
  bool wildcard = host.empty();
  if (wildcard) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(port_number));
    len = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) return fail("lookup " + host + ": no such host");
    const addrinfo* pick = res;
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {  // a name that has both listens on its IPv4 address
        pick = ai;
        break;
      }
    }
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    len = pick->ai_addrlen;
    ::freeaddrinfo(res);
    if (ss.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(port_number));
    else
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(port_number));
  }

  std::string shown = FormatAddress(reinterpret_cast<sockaddr*>(&ss));
  auto sys_fail = [&](const char* call, int errnum) {
    return Error::New("listen tcp " + shown + ": " + call + ": " + ErrnoText(errnum),
                      ErrorKind::kSystem, errnum);
  };
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && wildcard && errno == EAFNOSUPPORT) {  // no IPv6 on this host
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
    std::memset(&ss, 0, sizeof ss);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    in4->sin_port = htons(static_cast<uint16_t>(port_number));
    len = sizeof(sockaddr_in);
    shown = FormatAddress(reinterpret_cast<sockaddr*>(&ss));
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return sys_fail("socket", errno);
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ss.ss_family == AF_INET6 && wildcard) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return sys_fail("bind", e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return sys_fail("listen", e);
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  return Listener{fd, FormatAddress(reinterpret_cast<sockaddr*>(&bound))};
}

int PortOf(const std::string& shown) {
  return std::atoi(shown.substr(shown.rfind(':') + 1).c_str());
}


bool SetBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

using RequestParser = bhttp::request_parser<bhttp::string_body>;

constexpr size_t kReadChunk = 64 << 10;
constexpr int kMaxEvents = 256;
constexpr int kAcceptsPerWake = 64;  // then the connections already open get their turn

}  // namespace

// One open connection. The event loop owns it; while `busy` a request thread has it and
// the loop does not touch it (it is not in the epoll set then).
// One open connection. Its loop owns it; while `busy` a request thread has it and the loop
// does not touch it (it is not in the epoll set then).
struct HttpServer::Conn {
  Loop* loop = nullptr;
  int fd = -1;
  std::string remote;
  beast::flat_buffer in;                // received, not yet parsed
  std::optional<RequestParser> parser;  // the request being read
  bool continue_sent = false;           // "100 Continue" answered for this request
  std::string out;                      // response bytes not yet sent
  size_t out_sent = 0;
  bool close_after_out = false;
  bool busy = false;
  uint32_t interest = 0;  // the epoll events asked for

  // Nothing of a request is pending: a shutdown may close it.
  bool Idle() const { return !busy && out.empty() && in.size() == 0 && !parser; }
};

// One event loop: an epoll set, the connections in it and the thread that runs it. The
// first loop also accepts, and deals the new connections out to every loop in turn.
struct HttpServer::Loop {
  enum class Mode {
    kServe,  // the accepting loop: until the listener is closed
    kDrain,  // until no connection is left
    kHelp,   // the other loops: until a shutdown has left no connection
  };

  Impl* impl = nullptr;
  int epoll_fd = -1;
  int wake_fd = -1;  // readable on shutdown, for connections handed over or handed back
  std::unordered_map<int, std::unique_ptr<Conn>> conns;
  std::unique_ptr<char[]> scratch{new char[kReadChunk]};  // left untouched until used
  // Under impl->mu: connections from request threads (keep?) and from the accepting loop.
  std::vector<std::pair<Conn*, bool>> returned;
  std::vector<std::unique_ptr<Conn>> handed;
  bool ended = false;  // under impl->mu: the loop takes nothing more

  ~Loop() {
    for (auto& [fd, c] : conns) ::close(fd);
    for (auto& c : handed) ::close(c->fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  void Run(const std::shared_ptr<Impl>& self, Mode mode);
  void Adopt(std::unique_ptr<Conn> conn);
  void AcceptAll();
  void OnWake(const std::shared_ptr<Impl>& self);
  void OnReadable(const std::shared_ptr<Impl>& self, Conn& c);
  // Parses what has arrived and answers complete requests one at a time, in order.
  void Process(const std::shared_ptr<Impl>& self, Conn& c);
  void Dispatch(const std::shared_ptr<Impl>& self, Conn& c, HttpRequest req, bool keep_alive);
  // Sends what is pending without blocking. When all is sent and `resume`, goes on with
  // requests that arrived meanwhile (Process itself passes false: it loops on its own).
  void Flush(const std::shared_ptr<Impl>& self, Conn& c, bool resume);
  void Want(Conn& c, uint32_t events);
  void Close(Conn& c);
  void CloseIdle();
  void CloseAllButBusy();
};

// Shared by the server object, the loops and every request thread, so that a request
// outliving a timed-out shutdown never touches freed memory.
struct HttpServer::Impl {
  Handler handler;
  QuickRequest quick;

  std::mutex mu;
  std::condition_variable cv;
  bool shutting_down = false;         // under mu
  std::atomic<bool> stopping{false};  // the same flag, read by the loops without the lock
  bool accepting = false;             // the listener is open
  bool listen_done = false;           // bound (or failed to)
  int loops_running = 0;
  int bound_port = 0;
  Error accept_error;  // why the listener failed, if it did
  std::vector<std::unique_ptr<Loop>> loops;  // fixed once serving starts

  // Accepting: touched only by the first loop.
  int listen_fd = -1;
  std::string listen_address;
  int backoff_ms = 0;
  std::chrono::steady_clock::time_point accept_resume{};
  bool accept_paused = false;
  size_t next_loop = 0;

  void CloseListener(Error err);
  void LoopEnded() {
    std::lock_guard lock(mu);
    --loops_running;
    cv.notify_all();
  }
};

void HttpServer::Loop::Want(Conn& c, uint32_t events) {
  if (c.interest == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = c.fd;
  int op = c.interest == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
  ::epoll_ctl(epoll_fd, op, c.fd, &ev);
  c.interest = events;
}

void HttpServer::Loop::Close(Conn& c) {
  // Closing the descriptor takes it out of the epoll set as well.
  ::close(c.fd);
  conns.erase(c.fd);
}

void HttpServer::Loop::CloseIdle() {
  std::vector<int> idle;
  for (const auto& [fd, c] : conns)
    if (c->Idle()) idle.push_back(fd);
  for (int fd : idle) Close(*conns.at(fd));
}

void HttpServer::Loop::CloseAllButBusy() {
  std::vector<int> open;
  for (const auto& [fd, c] : conns)
    if (!c->busy) open.push_back(fd);
  for (int fd : open) Close(*conns.at(fd));
}

void HttpServer::Impl::CloseListener(Error err) {
  if (listen_fd < 0) return;
  ::close(listen_fd);
  listen_fd = -1;
  std::lock_guard lock(mu);
  accepting = false;
  if (err && !accept_error) accept_error = std::move(err);
  cv.notify_all();
}

void HttpServer::Loop::Adopt(std::unique_ptr<Conn> conn) {
  Conn& c = *conn;
  c.loop = this;
  conns[c.fd] = std::move(conn);
  Want(c, EPOLLIN);
}

void HttpServer::Loop::AcceptAll() {
  Impl& st = *impl;
  for (int i = 0; i < kAcceptsPerWake && st.listen_fd >= 0; ++i) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(st.listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: wait for connections to end, as Go's server does.
        st.backoff_ms = st.backoff_ms ? std::min(st.backoff_ms * 2, 1000) : 5;
        log::Errorf("http: Accept error: accept tcp {}: {}; retrying in {}ms", st.listen_address,
                    ErrnoText(e), st.backoff_ms);
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, st.listen_fd, nullptr);
        st.accept_paused = true;
        st.accept_resume =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(st.backoff_ms);
        return;
      }
      st.CloseListener(Error::New("accept tcp " + st.listen_address + ": " + ErrnoText(e),
                                  ErrorKind::kSystem, e));
      return;
    }
    st.backoff_ms = 0;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->remote = FormatAddress(reinterpret_cast<sockaddr*>(&peer));
    Loop* target = st.loops[st.next_loop++ % st.loops.size()].get();
    if (target == this) {
      Adopt(std::move(conn));
      continue;
    }
    std::lock_guard lock(st.mu);
    if (target->ended) {
      Adopt(std::move(conn));
      continue;
    }
    target->handed.push_back(std::move(conn));
    target->Wake();
  }
}

void HttpServer::Loop::OnReadable(const std::shared_ptr<Impl>& self, Conn& c) {
  ssize_t n;
  do {
    n = ::recv(c.fd, scratch.get(), kReadChunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {  // the peer is gone, or hung up with at most half a request sent
    Close(c);
    return;
  }
  auto dst = c.in.prepare(static_cast<size_t>(n));
  std::memcpy(dst.data(), scratch.get(), static_cast<size_t>(n));
  c.in.commit(static_cast<size_t>(n));
  Process(self, c);
}

void HttpServer::Loop::Process(const std::shared_ptr<Impl>& self, Conn& c) {
  const int fd = c.fd;
  while (conns.count(fd) && !c.busy && c.out.empty() && !c.close_after_out) {
    if (c.in.size() == 0) break;
    if (!c.parser) {
      c.parser.emplace();
      c.parser->header_limit(kHeaderLimit);
      c.parser->body_limit(kBodyLimit);
      c.parser->eager(true);
      c.continue_sent = false;
    }
    boost::system::error_code ec;
    size_t used = c.parser->put(c.in.data(), ec);
    c.in.consume(used);
    if (ec == bhttp::error::need_more) ec = {};
    if (!ec && !c.parser->is_done()) {
      if (c.parser->is_header_done() && !c.continue_sent) {
        c.continue_sent = true;
        const auto& head = c.parser->get();
        auto expect = head.find(bhttp::field::expect);
        if (expect != head.end() &&
            EqualFold(std::string_view(expect->value().data(), expect->value().size()),
                      "100-continue")) {
          c.out = "HTTP/1.1 100 Continue\r\n\r\n";
          Flush(self, c, false);
          if (!conns.count(fd)) return;
        }
      }
      if (used > 0 && c.in.size() > 0 && c.out.empty()) continue;
      break;
    }
    if (ec) {
      std::string reply;
      if (ec == bhttp::error::header_limit) {
        reply = SimpleResponse(11, 431, "431 Request Header Fields Too Large");
      } else if (ec == bhttp::error::body_limit) {
        reply = SimpleResponse(11, 413, "413 Request Entity Too Large");
      } else {
        reply = SimpleResponse(11, 400, "400 Bad Request");
      }
      c.parser.reset();
      c.in.clear();
      c.out = std::move(reply);
      c.close_after_out = true;
      Flush(self, c, false);
      break;
    }

    auto message = c.parser->release();
    c.parser.reset();
    HttpRequest req;
    req.method = std::string(message.method_string());
    req.target = std::string(message.target());
    req.path = RequestPath(req.target);
    req.version = message.version() >= 11 ? 11 : 10;
    req.remote_address = c.remote;
    for (const auto& field : message)
      req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(message.body());
    Dispatch(self, c, std::move(req), message.keep_alive());
  }
}

void HttpServer::Loop::Dispatch(const std::shared_ptr<Impl>& self, Conn& c, HttpRequest req,
                                bool keep_alive) {
  if (impl->quick && impl->quick(req)) {
    ConnWriter writer(-1, req.version, req.method == "HEAD", keep_alive);
    try {
      impl->handler(writer, req);
    } catch (const std::exception& e) {
      log::Errorf("http: panic serving {}: {}", c.remote, e.what());
      Close(c);
      return;
    } catch (...) {
      log::Errorf("http: panic serving {}", c.remote);
      Close(c);
      return;
    }
    bool keep = false;
    c.out = writer.TakeResponse(impl->stopping.load(std::memory_order_relaxed), &keep);
    c.close_after_out = !keep;
    Flush(self, c, false);
    return;
  }

  // A request that may take its time: its own thread, on a blocking socket, while the loop
  // forgets the connection until the thread hands it back.
  Want(c, 0);
  c.busy = true;
  SetBlocking(c.fd, true);
  Conn* conn = &c;
  try {
    std::thread([self, conn, req = std::move(req), keep_alive]() {
      ConnWriter writer(conn->fd, req.version, req.method == "HEAD", keep_alive);
      bool keep = false;
      try {
        self->handler(writer, req);
        keep = writer.Finish(self->stopping.load());
      } catch (const std::exception& e) {
        log::Errorf("http: panic serving {}: {}", conn->remote, e.what());
      } catch (...) {
        log::Errorf("http: panic serving {}", conn->remote);
      }
      std::lock_guard lock(self->mu);
      conn->loop->returned.emplace_back(conn, keep);
      conn->loop->Wake();
    }).detach();
  } catch (const std::system_error& e) {
    log::Errorf("http: no thread for a request from {}: {}", c.remote, e.what());
    Close(c);
  }
}

void HttpServer::Loop::Flush(const std::shared_ptr<Impl>& self, Conn& c, bool resume) {
  while (c.out_sent < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Want(c, EPOLLOUT);
      return;
    }
    if (n < 0) {
      Close(c);
      return;
    }
    c.out_sent += static_cast<size_t>(n);
  }
  c.out.clear();
  c.out_sent = 0;
  if (c.close_after_out || (impl->stopping.load(std::memory_order_relaxed) && !c.parser)) {
    Close(c);
    return;
  }
  Want(c, EPOLLIN);
  // Requests sent ahead of this answer may already be here.
  if (resume) Process(self, c);
}

void HttpServer::Loop::OnWake(const std::shared_ptr<Impl>& self) {
  uint64_t count;
  (void)!::read(wake_fd, &count, sizeof count);
  std::vector<std::pair<Conn*, bool>> back;
  std::vector<std::unique_ptr<Conn>> fresh;
  bool stop;
  {
    std::lock_guard lock(impl->mu);
    back.swap(returned);
    fresh.swap(handed);
    stop = impl->shutting_down;
  }
  for (auto& conn : fresh) Adopt(std::move(conn));
  for (auto [conn, keep] : back) {
    Conn& c = *conn;
    c.busy = false;
    if (!keep || stop || !SetBlocking(c.fd, false)) {
      Close(c);
      continue;
    }
    Want(c, EPOLLIN);
    Process(self, c);
  }
  if (stop) {
    if (this == impl->loops.front().get()) impl->CloseListener(Error());
    CloseIdle();
  }
}

void HttpServer::Loop::Run(const std::shared_ptr<Impl>& self, Mode mode) {
  Impl& st = *impl;
  epoll_event events[kMaxEvents];
  for (;;) {
    if (mode == Mode::kServe && st.listen_fd < 0) return;
    if (mode == Mode::kDrain && conns.empty()) return;
    if (mode == Mode::kHelp && conns.empty() && st.stopping.load()) {
      std::lock_guard lock(st.mu);
      if (handed.empty() && returned.empty()) {
        ended = true;
        return;
      }
      // The wake that came with them is still pending: OnWake takes them next.
    }
    int timeout = -1;
    if (mode == Mode::kServe && st.accept_paused) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          st.accept_resume - std::chrono::steady_clock::now());
      timeout = std::max<int>(0, static_cast<int>(left.count()));
    }
    int n = ::epoll_wait(epoll_fd, events, kMaxEvents, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Only a broken epoll set gets here: stop serving rather than spin.
      int e = errno;
      log::Errorf("http: epoll_wait: {}", ErrnoText(e));
      if (mode == Mode::kServe)
        st.CloseListener(Error::New("epoll_wait: " + ErrnoText(e), ErrorKind::kSystem, e));
      CloseAllButBusy();
      return;
    }
    if (mode == Mode::kServe && st.accept_paused && st.listen_fd >= 0 &&
        std::chrono::steady_clock::now() >= st.accept_resume) {
      st.accept_paused = false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = st.listen_fd;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, st.listen_fd, &ev);
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd) {
        OnWake(self);
        continue;
      }
      if (mode == Mode::kServe && fd == st.listen_fd) {
        AcceptAll();
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;  // closed earlier in this round
      Conn& c = *it->second;
      if (c.busy) continue;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) {
        Close(c);
      } else if (events[i].events & EPOLLOUT) {
        Flush(self, c, true);
      } else {
        OnReadable(self, c);
      }
    }
  }
}

namespace {

// One loop per core, up to a few: health checks are light, and each loop is a thread.
size_t LoopCount() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, 4);
}

}  // namespace

HttpServer::HttpServer(std::string address, Handler handler, QuickRequest quick)
    : address_(std::move(address)), impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->quick = std::move(quick);
}

HttpServer::~HttpServer() {
  // The loops and the request threads keep their own reference to the shared state: tell
  // them to close what is idle and let the active requests finish on their own.
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  impl_->shutting_down = true;
  impl_->stopping = true;
  for (auto& loop : impl_->loops) loop->Wake();
}

Error HttpServer::ListenAndServe() {
  std::shared_ptr<Impl> impl = impl_;
  Impl& st = *impl;
  const Error closed = Error::New("http: Server closed", ErrorKind::kServerClosed);
  {
    std::lock_guard lock(st.mu);
    if (st.shutting_down) return closed;
    if (st.accepting || st.loops_running > 0) return Error::New("http: server is already serving");
    st.accepting = true;
  }
  auto finish = [&](Error err) {
    std::lock_guard lock(st.mu);
    st.accepting = false;
    st.listen_done = true;
    st.cv.notify_all();
    return err;
  };

  Result<Listener> listener = Listen(address_);
  if (!listener.ok()) return finish(listener.error());
  std::vector<std::unique_ptr<Loop>> loops;
  for (size_t i = 0; i < LoopCount(); ++i) {
    auto loop = std::make_unique<Loop>();
    loop->impl = &st;
    loop->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    loop->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loop->epoll_fd < 0 || loop->wake_fd < 0) {
      int e = errno;
      ::close(listener->fd);
      return finish(Error::New("epoll: " + ErrnoText(e), ErrorKind::kSystem, e));
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = loop->wake_fd;
    ::epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, loop->wake_fd, &ev);
    loops.push_back(std::move(loop));
  }
  SetBlocking(listener->fd, false);
  st.listen_fd = listener->fd;
  st.listen_address = listener->address;
  Loop& first = *loops.front();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = st.listen_fd;
  ::epoll_ctl(first.epoll_fd, EPOLL_CTL_ADD, st.listen_fd, &ev);
  {
    std::lock_guard lock(st.mu);
    st.loops = std::move(loops);
    st.loops_running = 1;
    st.bound_port = PortOf(listener->address);
    st.listen_done = true;
    st.cv.notify_all();
    // A shutdown that came while binding: the loop sees it at once.
    if (st.shutting_down) first.Wake();
  }
  for (size_t i = 1; i < st.loops.size(); ++i) {
    Loop* loop = st.loops[i].get();
    {
      std::lock_guard lock(st.mu);
      ++st.loops_running;
    }
    try {
      std::thread([impl, loop] {
        loop->Run(impl, Loop::Mode::kHelp);
        impl->LoopEnded();
      }).detach();
    } catch (const std::system_error&) {
      // Without its thread the loop must get no connections.
      std::lock_guard lock(st.mu);
      --st.loops_running;
      loop->ended = true;
    }
  }

  first.Run(impl, Loop::Mode::kServe);

  // The listener is closed: the connections still open are served to their end on a thread
  // of their own, so that the caller learns at once that serving stopped.
  Error err;
  {
    std::lock_guard lock(st.mu);
    err = st.accept_error ? st.accept_error : closed;
  }
  if (first.conns.empty()) {
    st.LoopEnded();
    return err;
  }
  try {
    std::thread([impl, loop = &first] {
      loop->Run(impl, Loop::Mode::kDrain);
      impl->LoopEnded();
    }).detach();
  } catch (const std::system_error&) {
    first.CloseAllButBusy();  // what a request thread holds ends with its request
    st.LoopEnded();
  }
  return err;
}

Error HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& st = *impl_;
  std::unique_lock lock(st.mu);
  st.shutting_down = true;
  st.stopping = true;
  for (auto& loop : st.loops) loop->Wake();
  bool done =
      st.cv.wait_until(lock, deadline, [&] { return st.loops_running == 0 && !st.accepting; });
  if (!done) return Error::New("context deadline exceeded", ErrorKind::kTimeout);
  return Error();
}

int HttpServer::WaitListening(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->listen_done; });
  return impl_->bound_port;
}

}  // namespace skelvar::http
