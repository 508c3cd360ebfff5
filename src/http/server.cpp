// HttpServer: Beast parses the requests; the sockets, the accept loop and the response
// framing are ours, so that every connection runs on its own thread with plain blocking
// calls and a shutdown can wake exactly the idle ones.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <system_error>
#include <functional>
#include <thread>
#include <unordered_map>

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

// The blocking read side of a socket in the shape Beast's synchronous reads expect.
class FdStream {
 public:
  // `on_data` runs when bytes arrive while the stream is marked idle.
  FdStream(int fd, std::function<void()> on_data) : fd_(fd), on_data_(std::move(on_data)) {}
  void MarkIdle() { idle_ = true; }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) {
          if (idle_) {
            idle_ = false;
            on_data_();
          }
          ec = {};
          return static_cast<size_t>(n);
        }
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  std::function<void()> on_data_;
  bool idle_ = false;
};

// Holds a response until the handler is done (so it can carry a Content-Length), or streams
// it once it outgrows the buffer: chunked on HTTP/1.1, delimited by the close on HTTP/1.0.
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
      if (buffer_.size() <= kBufferLimit) return Error();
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
      std::string out = Head(false);
      if (!head_) out += buffer_;
      if (!SendAll(fd_, out)) return false;
      return keep_alive_;
    }
    if (version_ >= 11 && !SendAll(fd_, "0\r\n\r\n")) return false;
    return keep_alive_;
  }

  bool failed() const { return static_cast<bool>(failed_); }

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

void SendSimple(int fd, int version, int status, std::string_view body) {
  ConnWriter w(fd, version, false, false);
  PlainError(w, body, status);
  w.Finish(true);
}

}  // namespace

// Shared by the server object, its accept loop and every connection thread, so that a
// connection outliving a timed-out shutdown never touches freed memory.
struct HttpServer::Impl {
  Handler handler;
  int wake_fd = -1;  // readable once shutdown begins

  std::mutex mu;
  std::condition_variable cv;
  bool shutting_down = false;
  bool accepting = false;   // the accept loop runs
  bool listen_done = false; // bound (or failed to)
  int bound_port = 0;
  int threads = 0;          // live connection threads
  // Open connections by descriptor: true while idle (waiting for a request), which a
  // shutdown may close; false while a request is read or answered.
  std::unordered_map<int, bool> conns;

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  bool ShuttingDown() {
    std::lock_guard lock(mu);
    return shutting_down;
  }

  void ServeConn(int fd, std::string remote);
};

namespace {

// Waits until `fd` is readable or shutdown begins. False on shutdown.
bool WaitReadable(int fd, int wake_fd, int timeout_ms = -1) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents) return false;
    return true;
  }
}

}  // namespace

void HttpServer::Impl::ServeConn(int fd, std::string remote) {
  FdStream stream(fd, [this, fd] {
    std::lock_guard lock(mu);
    conns[fd] = false;
  });
  beast::flat_buffer buffer;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (shutting_down) break;
      // Nothing of the next request has arrived yet: a shutdown may close us while we wait.
      if (buffer.size() == 0) {
        conns[fd] = true;
        stream.MarkIdle();
      } else {
        conns[fd] = false;
      }
    }

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    boost::system::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (!ec) {
      const auto& head = parser.get();
      auto expect = head.find(bhttp::field::expect);
      if (expect != head.end() && EqualFold(std::string_view(expect->value().data(), expect->value().size()), "100-continue") &&
          !parser.is_done()) {
        if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
      }
      bhttp::read(stream, buffer, parser, ec);
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        SendSimple(fd, 11, 431, "431 Request Header Fields Too Large");
      } else if (ec == bhttp::error::body_limit) {
        SendSimple(fd, 11, 413, "413 Request Entity Too Large");
      } else if (ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
                 ec.category() != boost::system::system_category() &&
                 ec != boost::asio::error::eof) {
        SendSimple(fd, 11, 400, "400 Bad Request");
      }
      break;
    }

    auto message = parser.release();
    HttpRequest req;
    req.method = std::string(message.method_string());
    req.target = std::string(message.target());
    req.path = RequestPath(req.target);
    req.version = message.version() >= 11 ? 11 : 10;
    req.remote_address = remote;
    for (const auto& field : message)
      req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(message.body());

    ConnWriter writer(fd, req.version, req.method == "HEAD", message.keep_alive());
    try {
      handler(writer, req);
    } catch (const std::exception& e) {
      log::Errorf("http: panic serving {}: {}", remote, e.what());
      break;
    } catch (...) {
      log::Errorf("http: panic serving {}", remote);
      break;
    }
    if (!writer.Finish(ShuttingDown())) break;
  }
  // Closed under the lock, so a shutdown never acts on a descriptor number reused since.
  std::lock_guard lock(mu);
  conns.erase(fd);
  ::close(fd);
  --threads;
  cv.notify_all();
}

HttpServer::HttpServer(std::string address, Handler handler)
    : address_(std::move(address)), impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HttpServer::~HttpServer() {
  // Connection threads keep their own reference to the shared state: close the idle ones
  // and let the active ones finish on their own.
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  impl_->shutting_down = true;
  uint64_t one = 1;
  (void)!::write(impl_->wake_fd, &one, sizeof one);
  for (const auto& [fd, idle] : impl_->conns) {
    if (idle) ::shutdown(fd, SHUT_RDWR);
  }
}

namespace {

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

}  // namespace

Error HttpServer::ListenAndServe() {
  std::shared_ptr<Impl> impl = impl_;
  const std::string address = address_;
  Impl& st = *impl;
  const Error closed = Error::New("http: Server closed", ErrorKind::kServerClosed);
  {
    std::lock_guard lock(st.mu);
    if (st.shutting_down) return closed;
    if (st.accepting) return Error::New("http: server is already serving");
    st.accepting = true;
  }
  auto finish = [&](Error err, int port) {
    std::lock_guard lock(st.mu);
    st.accepting = false;
    st.listen_done = true;
    if (port) st.bound_port = port;
    st.cv.notify_all();
    return err;
  };

  Result<Listener> listener = Listen(address);
  if (!listener.ok()) return finish(listener.error(), 0);
  const int lfd = listener->fd;
  {
    std::lock_guard lock(st.mu);
    st.bound_port = PortOf(listener->address);
    st.listen_done = true;
    st.cv.notify_all();
  }

  int backoff_ms = 0;
  for (;;) {
    if (!WaitReadable(lfd, st.wake_fd)) break;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EAGAIN || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: wait for connections to end, as Go's server does.
        backoff_ms = backoff_ms ? std::min(backoff_ms * 2, 1000) : 5;
        log::Errorf("http: Accept error: accept tcp {}: {}; retrying in {}ms", listener->address,
                    ErrnoText(e), backoff_ms);
        pollfd wake{st.wake_fd, POLLIN, 0};
        ::poll(&wake, 1, backoff_ms);
        continue;
      }
      ::close(lfd);
      return finish(Error::New("accept tcp " + listener->address + ": " + ErrnoText(e),
                               ErrorKind::kSystem, e),
                    0);
    }
    backoff_ms = 0;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string remote = FormatAddress(reinterpret_cast<sockaddr*>(&peer));
    {
      std::lock_guard lock(st.mu);
      if (st.shutting_down) {
        ::close(fd);
        break;
      }
      ++st.threads;
      st.conns[fd] = true;
    }
    try {
      std::thread([impl, fd, remote]() mutable {
        impl->ServeConn(fd, std::move(remote));
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(st.mu);
      st.conns.erase(fd);
      ::close(fd);
      --st.threads;
      st.cv.notify_all();
    }
  }
  ::close(lfd);
  return finish(closed, 0);
}

Error HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& st = *impl_;
  std::unique_lock lock(st.mu);
  st.shutting_down = true;
  uint64_t one = 1;
  (void)!::write(st.wake_fd, &one, sizeof one);
  for (const auto& [fd, idle] : st.conns) {
    if (idle) ::shutdown(fd, SHUT_RDWR);  // its thread sees the end of input and leaves
  }
  bool done = st.cv.wait_until(lock, deadline, [&] { return st.threads == 0 && !st.accepting; });
  if (!done) return Error::New("context deadline exceeded", ErrorKind::kTimeout);
  return Error();
}

int HttpServer::WaitListening(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->listen_done; });
  return impl_->bound_port;
}

}  // namespace skelvar::http
