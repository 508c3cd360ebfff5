#include "support/rabbitmq.h"

#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/mutex.h"
#include "support/loopback.h"

extern char** environ;

namespace skelvar::testing {

namespace {

std::string ScriptPath() { return std::string(SKELVAR_SOURCE_DIR) + "/scripts/rabbitmq.sh"; }

Mutex g_mu;
RabbitMq* g_broker GUARDED_BY(g_mu) = nullptr;
std::string g_failure GUARDED_BY(g_mu);
bool g_tried GUARDED_BY(g_mu) = false;

std::string ReplyText(const amqp_rpc_reply_t& r, const char* what) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return fmt::format("{}: {}", what, amqp_error_string2(r.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return fmt::format("{}: connection closed {} {}", what, m->reply_code,
                           std::string(static_cast<char*>(m->reply_text.bytes), m->reply_text.len));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return fmt::format("{}: channel closed {} {}", what, m->reply_code,
                           std::string(static_cast<char*>(m->reply_text.bytes), m->reply_text.len));
      }
      return fmt::format("{}: server exception", what);
    default:
      return fmt::format("{}: no reply", what);
  }
}

// A short-lived connection of the fixture's own, on rabbitmq-c directly.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    conn_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    if (socket == nullptr || amqp_socket_open(socket, "127.0.0.1", port) != AMQP_STATUS_OK) {
      error_ = "fixture: cannot connect to the test broker";
      return;
    }
    amqp_rpc_reply_t r =
        amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      error_ = ReplyText(r, "fixture login");
      return;
    }
    amqp_channel_open(conn_, 1);
    r = amqp_get_rpc_reply(conn_);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      error_ = ReplyText(r, "fixture channel");
      return;
    }
    ok_ = true;
  }
  ~RawConnection() {
    if (ok_) {
      amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
      amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(conn_);
  }
  Error error() const { return ok_ ? Error() : Error::New(error_); }
  amqp_connection_state_t get() { return conn_; }
  Error Check(const char* what) {
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) return Error();
    ok_ = false;
    return Error::New(ReplyText(r, what));
  }

 private:
  amqp_connection_state_t conn_ = nullptr;
  bool ok_ = false;
  std::string error_;
};

}  // namespace

RunResult RunCommand(const std::vector<std::string>& argv) {
  RunResult result;
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    result.output = "pipe failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The test binary blocks SIGTERM and SIGINT for its signal hub; the broker and its
  // scripts must get them back.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    result.output = fmt::format("spawn {}: {}", argv[0], std::strerror(rc));
    return result;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) result.output.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

RabbitMq* RabbitMq::Get(std::string* why) {
  MutexLock lock(&g_mu);
  if (!g_tried) {
    g_tried = true;
    auto* broker = new RabbitMq();
    Error err = broker->Start();
    if (err) {
      g_failure = err.text();
      delete broker;
    } else {
      g_broker = broker;
    }
  }
  if (g_broker == nullptr && why != nullptr) *why = g_failure;
  return g_broker;
}

RabbitMq* RabbitMq::Require() {
  std::string why;
  RabbitMq* broker = Get(&why);
  if (broker == nullptr) ADD_FAILURE() << "the test broker could not start: " << why;
  return broker;
}

void RabbitMq::StopIfStarted() {
  MutexLock lock(&g_mu);
  if (g_broker != nullptr) {
    g_broker->Stop();
    delete g_broker;
    g_broker = nullptr;
  }
}

Error RabbitMq::Start(const std::string& cookie) {
  char tmpl[] = "/tmp/skelvar-rabbitmq-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Error::New("cannot make a temp directory for RabbitMQ");
  dir_ = tmpl;
  if (!cookie.empty()) {
    // The script makes the node's HOME its directory; Erlang refuses a cookie file that
    // others may read.
    std::string path = dir_ + "/.erlang.cookie";
    std::ofstream(path) << cookie;
    if (::chmod(path.c_str(), 0400) != 0) return Error::FromErrno(errno, "chmod " + path);
  }
  // The owner pid goes through env(1), not setenv, so that cluster nodes can start from
  // several threads at once.
  std::string owner = "RABBITMQ_OWNER_PID=" + std::to_string(getpid());
  // Two tries: a free port can be taken by someone else between the probe and the start.
  std::string output;
  for (int attempt = 0; attempt < 2; ++attempt) {
    port_ = FreePort();
    dist_port_ = FreePort();
    if (port_ == 0 || dist_port_ == 0 || port_ == dist_port_) continue;
    RunResult r = RunCommand({"env", owner, "bash", ScriptPath(), "start", dir_,
                              std::to_string(port_), std::to_string(dist_port_)});
    if (r.status == 0) {
      started_ = true;
      return Error();
    }
    output = r.output;
  }
  return Error::New(fmt::format("RabbitMQ did not start ({} start): {}", ScriptPath(), output));
}

void RabbitMq::Stop() {
  if (!started_) return;
  RunCommand({"bash", ScriptPath(), "stop", dir_});
  started_ = false;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string RabbitMq::Uri() const { return fmt::format("amqp://guest:guest@127.0.0.1:{}/", port_); }

std::string RabbitMq::NodeName() const { return fmt::format("skelvar{}@localhost", port_); }

Result<std::string> RabbitMq::Ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"bash", ScriptPath(), "ctl", dir_, "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunCommand(argv);
  if (r.status != 0) {
    return Error::New(fmt::format("rabbitmqctl failed ({}): {}", r.status, r.output));
  }
  return r.output;
}

Error RabbitMq::Publish(const PublishOptions& options, const std::string& body, int count,
                        const amqp_basic_properties_t* properties) const {
  return PublishAll(options, std::vector<std::string>(static_cast<size_t>(count), body),
                    properties);
}

Error RabbitMq::PublishAll(const PublishOptions& options, const std::vector<std::string>& bodies,
                           const amqp_basic_properties_t* properties) const {
  RawConnection c(port_);
  if (Error e = c.error()) return e;
  amqp_confirm_select(c.get(), 1);
  if (Error e = c.Check("confirm.select")) return e;
  // In batches, so that the confirms the broker sends back never fill the socket while we
  // are still writing.
  constexpr size_t kBatch = 500;
  uint64_t confirmed = 0;
  for (size_t sent = 0; sent < bodies.size();) {
    size_t end = std::min(bodies.size(), sent + kBatch);
    for (; sent < end; ++sent) {
      amqp_bytes_t payload{bodies[sent].size(), const_cast<char*>(bodies[sent].data())};
      int rc = amqp_basic_publish(c.get(), 1, amqp_cstring_bytes(options.exchange.c_str()),
                                  amqp_cstring_bytes(options.routing_key.c_str()), 0, 0, properties,
                                  payload);
      if (rc != AMQP_STATUS_OK) return Error::New(amqp_error_string2(rc));
    }
    while (confirmed < sent) {
      amqp_frame_t frame;
      timeval timeout{30, 0};
      amqp_maybe_release_buffers(c.get());
      int rc = amqp_simple_wait_frame_noblock(c.get(), &frame, &timeout);
      if (rc != AMQP_STATUS_OK) {
        return Error::New(fmt::format("publish: waiting for confirms: {}", amqp_error_string2(rc)));
      }
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      if (frame.payload.method.id == AMQP_BASIC_NACK_METHOD) {
        return Error::New("publish: the broker refused a message (basic.nack)");
      }
      if (frame.payload.method.id == AMQP_BASIC_ACK_METHOD) {
        auto* ack = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
        confirmed = ack->multiple ? ack->delivery_tag : std::max(confirmed, ack->delivery_tag);
        continue;
      }
      if (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD ||
          frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
        return Error::New("publish: the broker closed the channel");
      }
    }
  }
  return Error();
}

Error RabbitMq::DeclareQueue(const std::string& queue) const { return DeclareQueue(queue, {}); }

Error RabbitMq::DeclareQueue(const std::string& queue, const QueueArguments& arguments) const {
  std::vector<amqp_table_entry_t> entries;
  for (const auto& [name, value] : arguments) {
    amqp_table_entry_t e{};
    e.key = amqp_cstring_bytes(name.c_str());
    if (const auto* text = std::get_if<std::string>(&value)) {
      e.value.kind = AMQP_FIELD_KIND_UTF8;
      e.value.value.bytes = amqp_cstring_bytes(text->c_str());
    } else {
      e.value.kind = AMQP_FIELD_KIND_I64;
      e.value.value.i64 = std::get<int64_t>(value);
    }
    entries.push_back(e);
  }
  RawConnection c(port_);
  if (Error e = c.error()) return e;
  amqp_table_t table{static_cast<int>(entries.size()), entries.data()};
  amqp_queue_declare(c.get(), 1, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0, table);
  return c.Check("queue.declare");
}

Error RabbitMq::DeclareExchange(const std::string& exchange, const std::string& type) const {
  RawConnection c(port_);
  if (Error e = c.error()) return e;
  amqp_exchange_declare(c.get(), 1, amqp_cstring_bytes(exchange.c_str()),
                        amqp_cstring_bytes(type.c_str()), 0, 1, 0, 0, amqp_empty_table);
  return c.Check("exchange.declare");
}

Error RabbitMq::Bind(const std::string& queue, const std::string& exchange,
                     const std::string& routing_key) const {
  RawConnection c(port_);
  if (Error e = c.error()) return e;
  amqp_queue_bind(c.get(), 1, amqp_cstring_bytes(queue.c_str()),
                  amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(routing_key.c_str()),
                  amqp_empty_table);
  return c.Check("queue.bind");
}

Result<std::optional<std::string>> RabbitMq::Get(const std::string& queue) const {
  RawConnection c(port_);
  if (Error e = c.error()) return e;
  amqp_rpc_reply_t r = amqp_basic_get(c.get(), 1, amqp_cstring_bytes(queue.c_str()), 1);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return Error::New(ReplyText(r, "basic.get"));
  if (r.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) return std::optional<std::string>();
  amqp_message_t message;
  r = amqp_read_message(c.get(), 1, &message, 0);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return Error::New(ReplyText(r, "basic.get body"));
  std::string body(static_cast<const char*>(message.body.bytes), message.body.len);
  amqp_destroy_message(&message);
  return std::optional<std::string>(std::move(body));
}

Error RabbitMq::DeleteQueue(const std::string& queue) const {
  RawConnection c(port_);
  if (Error e = c.error()) return e;
  amqp_queue_delete(c.get(), 1, amqp_cstring_bytes(queue.c_str()), 0, 0);
  return c.Check("queue.delete");
}

Error RabbitMq::PurgeQueue(const std::string& queue) const {
  RawConnection c(port_);
  if (Error e = c.error()) return e;
  amqp_queue_purge(c.get(), 1, amqp_cstring_bytes(queue.c_str()));
  return c.Check("queue.purge");
}

Result<uint32_t> RabbitMq::MessageCount(const std::string& queue) const {
  RawConnection c(port_);
  if (Error e = c.error()) return e;
  amqp_queue_declare_ok_t* ok = amqp_queue_declare(c.get(), 1, amqp_cstring_bytes(queue.c_str()), 1,
                                                   0, 0, 0, amqp_empty_table);
  if (Error e = c.Check("queue.declare passive")) return e;
  return ok->message_count;
}

Result<std::vector<std::string>> RabbitMq::ConnectionPids() const {
  auto out = Ctl({"list_connections", "pid"});
  if (!out.ok()) return out.error();
  std::vector<std::string> pids;
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("<", 0) == 0) pids.push_back(line.substr(0, line.find_last_not_of(" \t\r") + 1));
  }
  return pids;
}

Error RabbitMq::CloseAllConnections(const std::string& reason) const {
  auto pids = ConnectionPids();
  if (!pids.ok()) return pids.error();
  for (const std::string& pid : *pids) {
    auto r = Ctl({"close_connection", pid, reason});
    if (!r.ok()) return r.error();
  }
  return Error();
}

Error RabbitMq::SignalNode(int signal) const {
  std::ifstream in(dir_ + "/rabbitmq.pid");
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return Error::New("fixture: no pid file for the broker's VM");
  if (::kill(pid, signal) != 0) return Error::FromErrno(errno, "fixture: kill");
  return Error();
}

}  // namespace skelvar::testing
