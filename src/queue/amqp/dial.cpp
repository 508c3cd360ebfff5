// Dialling: the TCP connect with Go's texts for its failures, the TLS socket, and the AMQP
// opening handshake, which hands a logged-in core to a new IO thread.
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stop_token>

#include "common/deadline.h"
#include "queue/amqp/connection.h"
#include "queue/amqp/core.h"
#include "queue/amqp/reply_codes.h"

namespace skelvar::queue::amqp {

namespace {

using Clock = AmqpClock;

// Cuts a blocking step on `fd` short once `stop` is requested: shutdown() wakes a poll on
// the socket (a connect in progress fails, a read sees the end), so the step returns and
// its caller sees the stop. Destroyed before `fd` is closed, so it never reaches a
// descriptor number that was handed out again.
class ShutdownOnStop {
 public:
  ShutdownOnStop(const std::stop_token& stop, int fd) : cb_(stop, Shut{fd}) {}

 private:
  struct Shut {
    int fd;
    void operator()() const noexcept { ::shutdown(fd, SHUT_RDWR); }
  };
  std::stop_callback<Shut> cb_;
};

std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

struct FreeAddrInfo {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, FreeAddrInfo>;

Result<AddrInfoList> Resolve(const AmqpURI& uri) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string port = std::to_string(uri.port);
  int rc = getaddrinfo(uri.host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    std::string reason = rc == EAI_NONAME   ? "no such host"
                         : rc == EAI_SYSTEM ? Error::FromErrno(errno).text()
                                            : gai_strerror(rc);
    return Error::New(fmt::format("dial tcp: lookup {}: {}", uri.host, reason), ErrorKind::kAmqp);
  }
  return AddrInfoList(list);
}

// Connects the non-blocking socket `fd` to `ai` before `deadline`; the errno value of the
// failure, 0 once connected.
int ConnectBefore(int fd, const addrinfo& ai, Clock::time_point deadline) {
  if (connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    std::chrono::milliseconds left = Left(deadline);
    if (left.count() <= 0) return ETIMEDOUT;
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    return err;
  }
}

Error TimeoutError(const AmqpURI& uri, std::string_view what = "") {
  return Error::New(fmt::format("dial tcp {}: i/o timeout{}", uri.Address(), what),
                    ErrorKind::kTimeout);
}

// Opens a TCP connection to `uri` before `deadline`, with Go's texts for the failures
// that users meet most (refused, unreachable, timed out, unknown host).
Result<int> DialTcp(const AmqpURI& uri, Clock::time_point deadline, const std::stop_token& stop) {
  Result<AddrInfoList> list = Resolve(uri);
  if (!list.ok()) return list.error();
  Error last;
  for (addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Error::FromErrno(errno, fmt::format("dial tcp {}: socket", uri.Address()));
      continue;
    }
    int err;
    {
      ShutdownOnStop on_stop(stop, fd);
      err = ConnectBefore(fd, *ai, deadline);
    }
    if (stop.stop_requested()) {
      close(fd);
      return ErrStopping();
    }
    if (err == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Left non-blocking: rabbitmq-c waits for readiness itself, with its own deadlines.
      return fd;
    }
    close(fd);
    if (err == ETIMEDOUT) return TimeoutError(uri);
    last = Error::New(
        fmt::format("dial tcp {}: connect: {}", uri.Address(), Error::FromErrno(err).text()),
        ErrorKind::kSystem, err);
  }
  return last ? last : Error::New(fmt::format("dial tcp {}: no address", uri.Address()));
}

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

// `uri` with the credentials of the environment when it carries none.
Result<AmqpURI> WithCredentials(const AmqpURI& parsed) {
  AmqpURI uri = parsed;
  if (uri.has_userinfo) return uri;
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
  return uri;
}

// A connection state that is not logged in yet; freeing it closes its socket.
struct DestroyConnection {
  void operator()(amqp_connection_state_t conn) const { amqp_destroy_connection(conn); }
};
using PendingConnection = std::unique_ptr<amqp_connection_state_t_, DestroyConnection>;

// The TCP connect and TLS handshake run inside rabbitmq-c, bounded by the deadline only.
Result<amqp_socket_t*> OpenTls(amqp_connection_state_t conn, const AmqpURI& uri,
                               Clock::time_point deadline, const std::stop_token& stop) {
  amqp_socket_t* socket = amqp_ssl_socket_new(conn);
  if (socket == nullptr) return Error::New("failed to create a TLS socket", ErrorKind::kAmqp);
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
  if (ctx != nullptr) SSL_CTX_set_default_verify_paths(ctx);
  amqp_ssl_socket_set_verify_peer(socket, 1);
  amqp_ssl_socket_set_verify_hostname(socket, 1);
  timeval tv = ToTimeval(Left(deadline));
  int rc = amqp_socket_open_noblock(socket, uri.host.c_str(), uri.port, &tv);
  if (stop.stop_requested()) return ErrStopping();
  if (rc != AMQP_STATUS_OK) {
    return Error::New(fmt::format("dial tls {}: {}", uri.Address(), amqp_error_string2(rc)),
                      rc == AMQP_STATUS_TIMEOUT ? ErrorKind::kTimeout : ErrorKind::kAmqp);
  }
  return socket;
}

Result<amqp_socket_t*> OpenTcp(amqp_connection_state_t conn, const AmqpURI& uri,
                               Clock::time_point deadline, const std::stop_token& stop) {
  auto fd = DialTcp(uri, deadline, stop);
  if (!fd.ok()) return fd.error();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (socket == nullptr) {
    close(*fd);
    return Error::New("failed to create a socket", ErrorKind::kAmqp);
  }
  amqp_tcp_socket_set_sockfd(socket, *fd);
  return socket;
}

// Asks the broker to tell us when it cancels our consumer (a deleted queue) and to close
// the connection with a reason when the login is refused.
amqp_rpc_reply_t Login(amqp_connection_state_t conn, int sockfd, const AmqpURI& uri,
                       const DialOptions& options) {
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

  ShutdownOnStop on_stop(options.stop, sockfd);
  return amqp_login_with_properties(
      conn, uri.vhost.c_str(), 0, kFrameMaxCap, options.heartbeat_seconds, &client_properties,
      AMQP_SASL_METHOD_PLAIN, uri.username.c_str(), uri.password.c_str());
}

// The broker refused the credentials. Told apart from other refusals, whose texts the
// broker chooses.
Error LoginRefused() { return AmqpException(kAccessRefused, "username or password not allowed"); }

// What a failed login reply means, in the texts users see.
Error LoginError(const amqp_rpc_reply_t& reply, const AmqpURI& uri) {
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
    if (m->reply_code == kAccessRefused) {
      return LoginRefused();
    }
    return AmqpException(m->reply_code, BytesToString(m->reply_text));
  }
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    int rc = reply.library_error;
    if (rc == AMQP_STATUS_TIMEOUT) return TimeoutError(uri, " (AMQP handshake)");
    if (rc == AMQP_STATUS_CONNECTION_CLOSED) {
      // A broker without authentication_failure_close just drops the connection.
      return LoginRefused();
    }
    return Error::New(
        fmt::format("AMQP handshake with {} failed: {}", uri.Address(), amqp_error_string2(rc)),
        ErrorKind::kAmqp);
  }
  return Error::New(fmt::format("AMQP handshake with {} failed", uri.Address()), ErrorKind::kAmqp);
}

}  // namespace

Result<std::shared_ptr<AmqpConnection>> AmqpConnection::Dial(const std::string& uri_text,
                                                             const DialOptions& options) {
  auto parsed = ParseAmqpURI(uri_text);
  if (!parsed.ok()) return parsed.error();
  return Dial(*parsed, options);
}

Result<std::shared_ptr<AmqpConnection>> AmqpConnection::Dial(const AmqpURI& parsed,
                                                             const DialOptions& options) {
  if (options.stop.stop_requested()) return ErrStopping();
  const Clock::time_point deadline = DeadlineAfter(options.timeout);
  Result<AmqpURI> uri = WithCredentials(parsed);
  if (!uri.ok()) return uri.error();

  PendingConnection conn(amqp_new_connection());
  if (conn == nullptr) return Error::New("out of memory", ErrorKind::kAmqp);
  Result<amqp_socket_t*> socket = uri->tls ? OpenTls(conn.get(), *uri, deadline, options.stop)
                                           : OpenTcp(conn.get(), *uri, deadline, options.stop);
  if (!socket.ok()) return socket.error();
  const int sockfd = amqp_socket_get_sockfd(*socket);

  std::chrono::milliseconds left = Left(deadline);
  if (left.count() <= 0) return TimeoutError(*uri);
  timeval handshake = ToTimeval(left);
  amqp_set_handshake_timeout(conn.get(), &handshake);
  amqp_rpc_reply_t reply = Login(conn.get(), sockfd, *uri, options);
  if (options.stop.stop_requested()) return ErrStopping();
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return LoginError(reply, *uri);

  auto core = std::make_shared<Core>(conn.release(), sockfd);
  return std::make_shared<AmqpConnection>(std::make_shared<IoThread>(std::move(core)));
}

}  // namespace skelvar::queue::amqp
