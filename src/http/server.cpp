// HttpServer: Boost.Asio runs the sockets (an io_context per core, up to four, each on a
// thread of its own), Beast parses and frames (see connection.h). The first loop accepts and
// deals connections out in turn. Quick handlers answer on the loops; the others run on a
// small pool, since a scrape blocks on the broker; slow steps before a handler (a bcrypt)
// run on one serial thread, so that they hold up neither.
#include "http/server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <vector>

#include "common/ascii.h"
#include "common/deadline.h"
#include "common/host_port.h"
#include "common/mutex.h"
#include "http/burst_limiter.h"
#include "http/connection.h"
#include "logging/logger.h"

namespace skelvar::http {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using conn::error_code;

namespace {

// Handler threads for the requests that may block (the metrics path). Scrapes beyond this
// many at once wait for a thread.
constexpr unsigned kPoolThreads = 4;
// Descriptors kept free of connections for the broker, the log, and the children's pipes.
constexpr rlim_t kReservedDescriptors = 128;
// Head memory freed after which the heap is handed back to the system, at most once per
// kTrimEvery: malloc_trim holds each arena while it walks it, and a flood of refused heads
// frees megabytes many times a second.
constexpr size_t kTrimAfterBytes = 8 << 20;
constexpr std::chrono::seconds kTrimEvery{1};

std::string FormatAddress(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return JoinHostPort(host, ntohs(in6->sin6_port));
  }
  auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  return JoinHostPort(host, ntohs(in4->sin_port));
}

struct Listener {
  int fd = -1;
  std::string address;  // as bound, for error texts
};

Error ListenError(std::string text) { return Error::New("listen tcp: " + std::move(text)); }

struct HostPort {
  std::string host;  // empty: every address
  uint16_t port = 0;
};

// "host:port", "[v6]:port" or ":port", with Go's texts for what is wrong with it.
Result<HostPort> SplitHostPort(const std::string& address) {
  auto missing_port = [&] {
    return ListenError("address " + address + ": missing port in address");
  };
  auto missing_bracket = [&] {
    return ListenError("address " + address + ": missing ']' in address");
  };
  Result<HostPortParts> parts = skelvar::SplitHostPort(
      address, {.missing_bracket = missing_bracket,
                .after_bracket = [&](std::string_view) { return missing_port(); }});
  if (!parts.ok()) return parts.error();
  if (!parts->port) return missing_port();
  if (!parts->bracketed && parts->host.find(':') != std::string_view::npos)
    return ListenError("address " + address + ": too many colons in address");
  std::string host(parts->host), port(*parts->port);
  int port_number = 0;
  if (!port.empty()) {
    auto r = std::from_chars(port.data(), port.data() + port.size(), port_number);
    if (r.ec != std::errc() || r.ptr != port.data() + port.size())
      return ListenError("lookup tcp/" + port + ": unknown port");
    if (port_number < 0 || port_number > 65535)
      return ListenError("address " + address + ": invalid port");
  }
  return HostPort{std::move(host), static_cast<uint16_t>(port_number)};
}

struct Endpoint {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

Endpoint Wildcard(int family, uint16_t port) {
  Endpoint e;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&e.ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(port);
    e.len = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&e.ss);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    in4->sin_port = htons(port);
    e.len = sizeof(sockaddr_in);
  }
  return e;
}

// The address to bind for a host name or literal.
Result<Endpoint> Lookup(const HostPort& where) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(where.host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) return ListenError("lookup " + where.host + ": no such host");
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {  // a name that has both listens on its IPv4 address
      pick = ai;
      break;
    }
  }
  Endpoint e;
  std::memcpy(&e.ss, pick->ai_addr, pick->ai_addrlen);
  e.len = pick->ai_addrlen;
  ::freeaddrinfo(res);
  if (e.ss.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&e.ss)->sin_port = htons(where.port);
  else
    reinterpret_cast<sockaddr_in6*>(&e.ss)->sin6_port = htons(where.port);
  return e;
}

Result<Listener> Listen(const std::string& address) {
  auto where = SplitHostPort(address);
  if (!where.ok()) return where.error();
  const bool wildcard = where->host.empty();
  Result<Endpoint> endpoint = wildcard ? Wildcard(AF_INET6, where->port) : Lookup(*where);
  if (!endpoint.ok()) return endpoint.error();
  Endpoint& e = *endpoint;

  std::string shown = FormatAddress(reinterpret_cast<sockaddr*>(&e.ss));
  auto sys_fail = [&](const char* call, int errnum) {
    return Error::New("listen tcp " + shown + ": " + call + ": " + Error::FromErrno(errnum).text(),
                      ErrorKind::kSystem, errnum);
  };
  int fd = ::socket(e.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && wildcard && errno == EAFNOSUPPORT) {  // no IPv6 on this host
    e = Wildcard(AF_INET, where->port);
    shown = FormatAddress(reinterpret_cast<sockaddr*>(&e.ss));
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return sys_fail("socket", errno);
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (e.ss.ss_family == AF_INET6 && wildcard)
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  auto close_and_fail = [&](const char* call) {
    int err = errno;
    ::close(fd);
    return sys_fail(call, err);
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&e.ss), e.len) != 0) return close_and_fail("bind");
  if (::listen(fd, SOMAXCONN) != 0) return close_and_fail("listen");
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  return Listener{fd, FormatAddress(reinterpret_cast<sockaddr*>(&bound))};
}

int PortOf(const std::string& shown) {
  return std::atoi(shown.substr(shown.rfind(':') + 1).c_str());
}

size_t LoopCount() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, 4);
}

// Connections allowed at once: the soft descriptor limit less a reserve.
size_t ConnectionCap() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  rlim_t cap =
      rl.rlim_cur > 2 * kReservedDescriptors ? rl.rlim_cur - kReservedDescriptors : rl.rlim_cur / 2;
  return std::max<size_t>(cap, 1);
}

bool OutOfResources(const error_code& ec) {
  int e = ec.value();
  return ec.category() == boost::system::system_category() &&
         (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
}

bool Transient(const error_code& ec) {
  int e = ec.value();
  return ec.category() == boost::system::system_category() &&
         (e == ECONNABORTED || e == EPROTO || e == EINTR || e == EAGAIN || e == EPERM);
}

using TlsStream = asio::ssl::stream<Tcp::socket>;

// The first read of a TLS connection: enough for most ClientHellos, which the handshake then
// takes as its first input; a longer one is read on by the handshake.
constexpr size_t kFirstRead = 2048;

// A TLS record starts with its type byte (20 to 24, or a high bit for an SSLv2 hello); an
// HTTP request with its method, in capitals.
bool LooksLikePlainHttp(const char* data, size_t n) { return n > 0 && ascii::IsUpper(data[0]); }

// Reads the first bytes itself to tell plain HTTP from TLS, then hands them to the handshake.
template <class Done>
void Handshake(TlsStream& stream, Done done) {
  auto first = std::make_shared<std::array<char, kFirstRead>>();
  stream.next_layer().async_read_some(
      asio::buffer(*first),
      [&stream, first, done = std::move(done)](error_code ec, size_t n) mutable {
        if (ec) return done(ec);
        if (LooksLikePlainHttp(first->data(), n)) return done(conn::PlainHttpOnTlsPort());
        stream.async_handshake(
            asio::ssl::stream_base::server, asio::buffer(first->data(), n),
            [first, done = std::move(done)](error_code ec, size_t) mutable { done(ec); });
      });
}

// The bound socket as an acceptor on `ioc`; the socket is closed when that fails.
Result<std::unique_ptr<Tcp::acceptor>> AcceptorFor(const Listener& listener,
                                                   asio::io_context& ioc) {
  auto acceptor = std::make_unique<Tcp::acceptor>(ioc);
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  error_code ec;
  acceptor->assign(bound.ss_family == AF_INET6 ? Tcp::v6() : Tcp::v4(), listener.fd, ec);
  if (ec) {
    ::close(listener.fd);
    return Error::New("listen tcp " + listener.address + ": " + ec.message());
  }
  return acceptor;
}

}  // namespace

struct HttpServer::Impl {
  struct Loop {
    // Its reactor (descriptors) from the start, not from the first connection it is dealt.
    Loop() { sessions.Bind(ioc.get_executor()); }
    // Outlives the io_context, whose pending work may still hold connections.
    conn::LoopSessions sessions;
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::thread thread;
  };

  Impl(Handler handler, QuickRequest quick, ServerOptions server_options)
      : options(std::move(server_options)),
        shared(SettingsFor(std::move(handler), std::move(quick))) {}

  // Constant after construction.
  ServerOptions options;
  conn::Shared shared;

  Mutex mu;
  CondVar cv{&mu};
  bool shutting_down GUARDED_BY(mu) = false;
  bool accepting GUARDED_BY(mu) = false;  // ListenAndServe has not returned
  bool listen_done GUARDED_BY(mu) = false;
  int bound_port GUARDED_BY(mu) = 0;
  Error accept_error GUARDED_BY(mu);

  std::atomic<size_t> open{0};
  std::atomic<size_t> freed_since_trim{0};
  std::atomic<bool> trim_due{false};  // a trim is set on trim_timer
  size_t cap = 0;
  // Requests refused for a full serial backlog since the last line that said so, which
  // comes at most once a second.
  std::atomic<uint64_t> serial_refused{0};
  BurstLimiter serial_full_log{std::chrono::seconds(1), 1};

  // While serving. Destroyed first (see ~Impl): their pending work refers to the above.
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<asio::thread_pool> pool;
  std::optional<asio::thread_pool> serial;  // one thread: ServerOptions::serial_step
  std::optional<Tcp::acceptor> acceptor;    // on loops[0]
  std::optional<asio::steady_timer> backoff;
  std::chrono::milliseconds backoff_time{0};
  std::optional<asio::steady_timer> trim_timer;  // on loops[0], as is last_trim
  std::chrono::steady_clock::time_point last_trim;
  std::string listen_address;
  size_t next_loop = 0;

  ~Impl() { Stop(); }

  // The connections' settings; what they hand to `pool` and `serial` comes only while
  // serving, when those exist.
  conn::SharedSettings SettingsFor(Handler handler, QuickRequest quick);

  // Takes over the listener and the loops and lets the first one accept.
  void Install(std::vector<std::unique_ptr<Loop>> new_loops,
               std::unique_ptr<Tcp::acceptor> new_acceptor, const std::string& address)
      REQUIRES(mu);
  void StartLoops() REQUIRES(mu);
  void Accept();
  void OnAccept(error_code ec, Tcp::socket socket, Loop& target);
  void CloseListener(Error err) EXCLUDES(mu);
  void Closed() EXCLUDES(mu);
  void Freed(size_t bytes);
  void Trim();
  void SerialFull();
  void Stop() EXCLUDES(mu);
};

void HttpServer::Impl::Accept() {
  Loop& target = *loops[next_loop++ % loops.size()];
  acceptor->async_accept(target.ioc, [this, &target](error_code ec, Tcp::socket socket) {
    OnAccept(ec, std::move(socket), target);
  });
}

void HttpServer::Impl::OnAccept(error_code ec, Tcp::socket socket, Loop& target) {
  if (!acceptor || !acceptor->is_open()) return;
  if (ec) {
    if (OutOfResources(ec)) {
      // Out of descriptors: make room and retry shortly, rather than spin or stop serving.
      backoff_time = std::min<std::chrono::milliseconds>(
          backoff_time.count() ? backoff_time * 2 : std::chrono::milliseconds(5),
          std::chrono::milliseconds(500));
      log::Errorf("http: Accept error: accept tcp {}: {}; retrying in {}ms", listen_address,
                  Error::FromErrno(ec.value()).text(), backoff_time.count());
      for (auto& loop : loops) asio::post(loop->ioc, [l = loop.get()] { l->sessions.ShedOne(); });
      backoff->expires_after(backoff_time);
      backoff->async_wait([this](error_code wait_ec) {
        if (!wait_ec) Accept();
      });
      return;
    }
    if (ec == asio::error::operation_aborted) return;
    if (!Transient(ec)) {
      CloseListener(
          Error::New("accept tcp " + listen_address + ": " + Error::FromErrno(ec.value()).text(),
                     ErrorKind::kSystem, ec.value()));
      return;
    }
    return Accept();
  }
  backoff_time = std::chrono::milliseconds(0);
  if (open.fetch_add(1) + 1 > cap) {
    for (auto& loop : loops) asio::post(loop->ioc, [l = loop.get()] { l->sessions.ShedOne(); });
  }
  error_code ignored;
  socket.set_option(Tcp::no_delay(true), ignored);
  Tcp::endpoint peer = socket.remote_endpoint(ignored);
  std::string remote = JoinHostPort(peer.address().to_string(), peer.port());
  asio::post(target.ioc, [this, &target, socket = std::move(socket),
                          remote = std::move(remote)]() mutable {
    if (!options.tls) {
      std::make_shared<conn::Connection<Tcp::socket>>(nullptr, std::move(socket), shared,
                                                      target.sessions, std::move(remote))
          ->Start();
      return;
    }
    std::shared_ptr<asio::ssl::context> ctx = options.tls();
    if (!ctx) {
      socket.close();
      Closed();
      return;
    }
    auto c = std::make_shared<conn::Connection<TlsStream>>(
        ctx, TlsStream(std::move(socket), *ctx), shared, target.sessions, std::move(remote));
    c->Start([](TlsStream& stream, auto done) { Handshake(stream, std::move(done)); });
  });
  Accept();
}

void HttpServer::Impl::CloseListener(Error err) {
  if (acceptor && acceptor->is_open()) {
    error_code ignored;
    acceptor->close(ignored);
  }
  if (backoff) backoff->cancel();
  MutexLock lock(&mu);
  if (err && !accept_error) accept_error = std::move(err);
  accepting = false;
  cv.SignalAll();
}

void HttpServer::Impl::Freed(size_t bytes) {
  // Buffers and parsed fields of hostile heads are many and small to mid-sized: glibc keeps
  // such memory after they are freed. Hand it back once enough has been freed.
  if (freed_since_trim.fetch_add(bytes) + bytes <= kTrimAfterBytes) return;
  // Connections freed by the stop go with the loops; `loops` is being cleared then.
  if (shared.Stopping() || trim_due.exchange(true)) return;
  asio::post(loops.front()->ioc, [this] { Trim(); });
}

void HttpServer::Impl::Trim() {
  trim_timer->expires_at(SaturatingAdd(last_trim, kTrimEvery));
  trim_timer->async_wait([this](error_code ec) {
    if (ec) return;
    freed_since_trim.store(0);
    ::malloc_trim(0);
    last_trim = std::chrono::steady_clock::now();
    trim_due.store(false);
  });
}

void HttpServer::Impl::SerialFull() {
  uint64_t refused = serial_refused.fetch_add(1) + 1;
  if (!serial_full_log.Allow()) return;
  serial_refused.fetch_sub(refused);
  log::Warnf(
      "http: {} request(s) answered 503: {} logins already wait for their password check "
      "(one bcrypt at a time)",
      refused, options.serial_backlog);
}

void HttpServer::Impl::Closed() {
  if (open.fetch_sub(1) == 1) {
    MutexLock lock(&mu);
    cv.SignalAll();
  }
}

void HttpServer::Impl::Stop() {
  {
    MutexLock lock(&mu);
    shutting_down = true;
  }
  shared.Stop();
  if (loops.empty()) return;
  asio::post(loops.front()->ioc, [this] { CloseListener(Error()); });
  for (auto& loop : loops) asio::post(loop->ioc, [l = loop.get()] { l->sessions.CloseAll(); });
  // Handlers still running finish first; what they hand to the loops runs (and fails fast).
  // The serial thread first: what it finishes goes on to the loops, and from them perhaps to
  // the pool.
  if (serial) serial->join();
  if (pool) pool->join();
  for (auto& loop : loops) {
    loop->work.reset();
    asio::post(loop->ioc, [l = loop.get()] { l->ioc.stop(); });  // after the closes above
  }
  for (auto& loop : loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  backoff.reset();
  trim_timer.reset();
  acceptor.reset();
  loops.clear();
  pool.reset();
  serial.reset();
}

conn::SharedSettings HttpServer::Impl::SettingsFor(Handler handler, QuickRequest quick) {
  conn::SharedSettings settings;
  settings.handler = std::move(handler);
  settings.quick = std::move(quick);
  settings.offload = [this](std::function<void()> task) { asio::post(*pool, std::move(task)); };
  if (options.serial_step) {
    settings.serial_step = options.serial_step;
    settings.serial = [this](std::function<void()> task) { asio::post(*serial, std::move(task)); };
  }
  settings.read_timeout =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.read_timeout);
  settings.idle_timeout =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.idle_timeout);
  settings.write_timeout =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.write_timeout);
  settings.serial_backlog = options.serial_backlog;
  settings.log_error = [](const std::string& text) { log::Errorf("{}", text); };
  settings.on_closed = [this] { Closed(); };
  settings.on_freed = [this](size_t bytes) { Freed(bytes); };
  settings.on_serial_full = [this] { SerialFull(); };
  return settings;
}

HttpServer::HttpServer(std::string address, Handler handler, QuickRequest quick,
                       ServerOptions options)
    : address_(std::move(address)),
      impl_(std::make_unique<Impl>(std::move(handler), std::move(quick), std::move(options))) {}

HttpServer::~HttpServer() = default;

void HttpServer::Impl::Install(std::vector<std::unique_ptr<Loop>> new_loops,
                               std::unique_ptr<Tcp::acceptor> new_acceptor,
                               const std::string& address) {
  loops = std::move(new_loops);
  Loop& first = *loops.front();
  acceptor.emplace(std::move(*new_acceptor));
  backoff.emplace(first.ioc);
  trim_timer.emplace(first.ioc);
  pool.emplace(kPoolThreads);
  if (options.serial_step) serial.emplace(1);
  cap = ConnectionCap();
  listen_address = address;
  bound_port = PortOf(address);
  listen_done = true;
  cv.SignalAll();
  asio::post(first.ioc, [this] { Accept(); });
  // A shutdown that came while binding.
  if (shutting_down) asio::post(first.ioc, [this] { CloseListener(Error()); });
}

void HttpServer::Impl::StartLoops() {
  for (auto& loop : loops) {
    Loop* l = loop.get();
    l->thread = std::thread([l] {
      // Connections catch what their handlers throw; this is for the library itself.
      for (;;) {
        try {
          l->ioc.run();
          return;
        } catch (const std::exception& e) {
          log::Errorf("http: loop: {}", e.what());
        }
      }
    });
  }
}

Error HttpServer::ListenAndServe() {
  Impl& st = *impl_;
  const Error closed = Error::New("http: Server closed", ErrorKind::kServerClosed);
  {
    MutexLock lock(&st.mu);
    if (st.shutting_down) return closed;
    if (st.accepting || !st.loops.empty()) return Error::New("http: server is already serving");
    st.accepting = true;
  }
  auto finish = [&](Error err) {
    MutexLock lock(&st.mu);
    st.accepting = false;
    st.listen_done = true;
    st.cv.SignalAll();
    return err;
  };
  Result<Listener> listener = Listen(address_);
  if (!listener.ok()) return finish(listener.error());
  std::vector<std::unique_ptr<Impl::Loop>> loops;
  for (size_t i = 0; i < LoopCount(); ++i) loops.push_back(std::make_unique<Impl::Loop>());
  auto acceptor = AcceptorFor(*listener, loops.front()->ioc);
  if (!acceptor.ok()) return finish(acceptor.error());

  MutexLock lock(&st.mu);
  st.Install(std::move(loops), std::move(*acceptor), listener->address);
  st.StartLoops();
  while (st.accepting) st.cv.Wait();
  return st.accept_error ? st.accept_error : closed;
}

Error HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& st = *impl_;
  MutexLock lock(&st.mu);
  st.shutting_down = true;
  st.shared.Stop();
  if (!st.loops.empty()) {
    asio::post(st.loops.front()->ioc, [&st] { st.CloseListener(Error()); });
    for (auto& loop : st.loops)
      asio::post(loop->ioc, [l = loop.get()] { l->sessions.CloseIdle(); });
  }
  while (st.accepting || st.open != 0) {
    if (!st.cv.WaitUntil(deadline)) {
      if (st.accepting || st.open != 0)
        return Error::New("context deadline exceeded", ErrorKind::kTimeout);
      break;
    }
  }
  return Error();
}

int HttpServer::WaitListening(std::chrono::milliseconds timeout) const {
  const auto deadline = DeadlineAfter(timeout);
  MutexLock lock(&impl_->mu);
  while (!impl_->listen_done && impl_->cv.WaitUntil(deadline)) {
  }
  return impl_->bound_port;
}

}  // namespace skelvar::http
