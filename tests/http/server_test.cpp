#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/duration.h"
#include "common/mutex.h"
#include "support/http_client.h"

namespace skelvar::http {
namespace {

using testing::Client;
using testing::ClientResponse;
using namespace std::chrono_literals;

// Runs an HttpServer on a free loopback port for the life of the fixture.
class RunningServer {
 public:
  explicit RunningServer(Handler handler, QuickRequest quick = {}, ServerOptions options = {})
      : server_("127.0.0.1:0", std::move(handler), std::move(quick), std::move(options)) {
    serving_ = std::async(std::launch::async, [this] { return server_.ListenAndServe(); }).share();
    port_ = server_.WaitListening(10s);
  }
  ~RunningServer() {
    (void)server_.Shutdown(std::chrono::steady_clock::now() + 10s);
    serving_.wait();
  }
  int port() const { return port_; }
  HttpServer& server() { return server_; }
  Error WaitServing() { return serving_.get(); }

 private:
  HttpServer server_;
  std::shared_future<Error> serving_;
  int port_ = 0;
};

// The framing must not depend on where a handler runs: on a request thread of its own
// (the default) or on the event loop (a quick request).
class HttpServerModes : public ::testing::TestWithParam<bool> {
 protected:
  QuickRequest Mode() const {
    if (!GetParam()) return {};
    return [](const HttpRequest&) { return true; };
  }
};
INSTANTIATE_TEST_SUITE_P(Where, HttpServerModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnTheLoop" : "OnAThread"; });

TEST_P(HttpServerModes, AnswersWithLengthDateAndKeepsTheConnection) {
  RunningServer s(
      [](ResponseWriter& w, const HttpRequest& r) {
        w.SetHeader("Content-Type", "text/plain");
        (void)w.Write("path=" + r.path + " method=" + r.method + " x=" + r.Header("x-probe"));
      },
      Mode());
  ASSERT_GT(s.port(), 0);
  Client c(s.port());
  ClientResponse first = c.Get("/a/b?q=1", {{"X-Probe", "yes"}});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "path=/a/b method=GET x=yes");
  EXPECT_EQ(first.Header("Content-Length"), std::to_string(first.body.size()));
  EXPECT_TRUE(first.Has("Date"));
  EXPECT_EQ(first.Header("Content-Type"), "text/plain");
  EXPECT_TRUE(first.keep_alive);
  // The same connection carries a second request.
  ClientResponse second = c.Get("/second");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "path=/second method=GET x=");
  // An absolute-form target (as proxies send) routes by its path.
  c.Send("GET http://127.0.0.1/abs/path?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(c.Read().body, "path=/abs/path method=GET x=");
}

TEST_P(HttpServerModes, HttpOneZeroClosesUnlessAskedToKeepAlive) {
  RunningServer s([](ResponseWriter& w, const HttpRequest&) { (void)w.Write("ok"); }, Mode());
  {
    Client c(s.port());
    c.Send("GET / HTTP/1.0\r\n\r\n");
    ClientResponse r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.version, 10);
    EXPECT_EQ(r.body, "ok");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    Client c(s.port());
    c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ClientResponse r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
    c.Send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.Read().body, "ok");
  }
}

TEST_P(HttpServerModes, StatusAndHeaderRules) {
  RunningServer s(
      [](ResponseWriter& w, const HttpRequest& r) {
        if (r.path == "/twice") {
          w.SetHeader("X-Before", "1");
          w.WriteHeader(418);
          w.WriteHeader(500);           // ignored: the first call wins
          w.SetHeader("X-After", "1");  // too late: the head is fixed
          (void)w.Write("teapot");
        } else if (r.path == "/implicit") {
          (void)w.Write("<!DOCTYPE html><p>x</p>");
        } else if (r.path == "/empty") {
          w.WriteHeader(204);
        } else if (r.path == "/inject") {
          w.SetHeader("X-Evil", "a\r\nSet-Cookie: stolen=1");
          (void)w.Write("x");
        }
      },
      Mode());
  Client c(s.port());
  ClientResponse twice = c.Get("/twice");
  EXPECT_EQ(twice.status, 418);
  EXPECT_EQ(twice.Header("X-Before"), "1");
  EXPECT_FALSE(twice.Has("X-After"));
  EXPECT_EQ(twice.body, "teapot");

  // Every handler of ours names its type; the server guesses none.
  ClientResponse implicit = c.Get("/implicit");
  EXPECT_EQ(implicit.status, 200);
  EXPECT_FALSE(implicit.Has("Content-Type"));

  ClientResponse empty = c.Get("/empty");
  EXPECT_EQ(empty.status, 204);
  EXPECT_FALSE(empty.Has("Content-Length"));

  ClientResponse inject = c.Get("/inject");
  EXPECT_EQ(inject.status, 200);
  EXPECT_FALSE(inject.Has("Set-Cookie"));

  c.Send("HEAD /implicit HTTP/1.1\r\nHost: x\r\n\r\n");
  ClientResponse head = c.Read(/*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "23");
  EXPECT_EQ(head.body, "");
  // The connection is still in step after a HEAD: no body bytes were sent.
  EXPECT_EQ(c.Get("/twice").status, 418);
}

TEST_P(HttpServerModes, LargeBodiesStreamIntact) {
  std::string big(300 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  RunningServer s(
      [&](ResponseWriter& w, const HttpRequest&) {
        for (size_t off = 0; off < big.size(); off += 10000)
          ASSERT_FALSE(w.Write(std::string_view(big).substr(off, 10000)));
      },
      Mode());
  Client c(s.port());
  ClientResponse r = c.Get("/");
  EXPECT_EQ(r.status, 200);
  if (GetParam()) {
    // The loop holds the whole answer and sends it as the socket takes it.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(big.size()));
  } else {
    EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  }
  EXPECT_EQ(r.body, big);
  EXPECT_EQ(c.Get("/").body, big);  // the framing left the connection usable

  Client old(s.port());
  old.Send("GET / HTTP/1.0\r\n\r\n");
  ClientResponse r10 = old.Read();
  EXPECT_EQ(r10.body, big);
}

TEST_P(HttpServerModes, ExpectContinueThenTheBodyIsDiscarded) {
  RunningServer s([](ResponseWriter& w, const HttpRequest& r) { (void)w.Write(r.method + r.path); },
                  Mode());
  Client c(s.port());
  c.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  ClientResponse cont = c.Read();
  EXPECT_EQ(cont.status, 100);
  c.Send("hello");
  ClientResponse r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST/p");
  // The body did not leak into the next request.
  EXPECT_EQ(c.Get("/next").body, "GET/next");
  // A body too large to discard gets no "100 Continue": the answer, then the close.
  c.Send(
      "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n");
  ClientResponse big = c.Read();
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_P(HttpServerModes, MalformedRequestGets400AndClose) {
  RunningServer s([](ResponseWriter& w, const HttpRequest&) { (void)w.Write("ok"); }, Mode());
  Client c(s.port());
  c.Send("THIS IS NOT HTTP\r\n\r\n");
  ClientResponse r = c.Read();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(c.ClosedByPeer());
  // The server itself goes on.
  EXPECT_EQ(Client(s.port()).Get("/").status, 200);
}

TEST_P(HttpServerModes, HandlerExceptionEndsOnlyThatConnection) {
  RunningServer s(
      [](ResponseWriter& w, const HttpRequest& r) {
        if (r.path == "/throw") throw std::runtime_error("boom");
        if (r.path == "/throw-late") {
          (void)w.Write(std::string(200 << 10, 'x'));  // streams from a pool thread
          throw std::runtime_error("late");
        }
        (void)w.Write("ok");
      },
      Mode());
  Client c(s.port());
  c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  ClientResponse r = c.Read();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error\n");
  EXPECT_TRUE(c.ClosedByPeer());
  // Part of the answer is out: the connection just ends, short of a complete answer.
  Client late(s.port());
  late.Send("GET /throw-late HTTP/1.1\r\nHost: x\r\n\r\n");
  ClientResponse cut = late.Read();
  if (GetParam()) {
    EXPECT_EQ(cut.status, 500);  // on the loop nothing had been sent yet
  } else {
    EXPECT_EQ(cut.status, 0);
  }
  EXPECT_EQ(Client(s.port()).Get("/").body, "ok");
}

// Requests an attacker on the network might send, and what each must get. Status 0: the
// connection ends without an answer.
TEST(HttpServerTest, HostileRequests) {
  ServerOptions options;
  options.read_timeout = 300ms;
  options.idle_timeout = 300ms;
  RunningServer s([](ResponseWriter& w, const HttpRequest& r) { (void)w.Write(r.path); },
                  [](const HttpRequest& r) { return r.path != "/slow"; }, options);
  const std::string big(1 << 20, 'a');
  const std::string chunk_mib = "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";
  struct Case {
    std::string name;
    std::string raw;
    int status;
    std::string body;
    bool closes;  // else the connection must serve another request
  };
  const Case cases[] = {
      {"1 MiB header line", "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + big + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large\n", true},
      {"1 MiB header name", "GET / HTTP/1.1\r\nHost: x\r\n" + big + ": 1\r\n\r\n", 431,
       "431 Request Header Fields Too Large\n", true},
      {"a 60 KiB header is fine",
       "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(60 << 10, 'a') + "\r\n\r\n", 200, "/",
       false},
      {"a 900 KiB header is fine",
       "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(900 << 10, 'a') + "\r\n\r\n", 200, "/",
       false},
      {"escaped metrics path", "GET /%6Detrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, "/metrics",
       false},
      {"escaped health path", "GET /health%7A?x=%zz HTTP/1.1\r\nHost: x\r\n\r\n", 200, "/healthz",
       false},
      {"escaped path off the loop", "GET /sl%6Fw HTTP/1.1\r\nHost: x\r\n\r\n", 200, "/slow", false},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request: invalid URI\n",
       true},
      {"cut escape", "GET /a% HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request: invalid URI\n",
       true},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400,
       "400 Bad Request: missing required Host header\n", true},
      {"HTTP/1.0 needs no Host", "GET /ok HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, "/ok",
       false},
      {"not HTTP", "HELLO\r\n\r\n", 400, "400 Bad Request\n", true},
      {"unread small body",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 524288\r\n\r\n" +
           std::string(512 << 10, 'b'),
       200, "/p", false},
      {"unread body over the bound, length known",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n" + std::string(1000, 'b'),
       200, "/p", true},
      {"unread chunked body over the bound",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_mib + chunk_mib,
       200, "/p", true},
      {"slow head past the read timeout", "GET / HTTP/1.1\r\nHost: x\r\n", 0, "", true},
      {"slow body past the read timeout",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 200, "/p", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(s.port());
    client.Send(c.raw);
    ClientResponse r = client.Read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.closes) {
      EXPECT_TRUE(client.ClosedByPeer());
    } else {
      EXPECT_EQ(client.Get("/next").body, "/next");
    }
  }
  // A kept-alive connection that sends nothing more is closed after the idle timeout.
  Client idle(s.port());
  EXPECT_EQ(idle.Get("/").status, 200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // A fresh connection that sends nothing at all is closed after the read timeout.
  Client silent(s.port());
  EXPECT_TRUE(silent.ClosedByPeer());
}

TEST(HttpServerTest, WriteToAGoneClientFails) {
  std::promise<Error> outcome;
  RunningServer s([&](ResponseWriter& w, const HttpRequest&) {
    std::string chunk(256 * 1024, 'x');
    Error err;
    for (int i = 0; i < 2048 && !err; ++i) err = w.Write(chunk);  // at most 512 MiB
    outcome.set_value(err);
  });
  {
    Client c(s.port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }  // hang up without reading
  auto fut = outcome.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

// Timeouts as long as Go's durations go (292 years) must not wrap around into the past and
// close connections at once, and 0 means none: a half-sent head, a kept-alive connection and
// a connection that sends nothing all stay open.
TEST(HttpServerTest, TimeoutsAtTheLongestAndAtZeroCloseNothing) {
  Result<std::chrono::nanoseconds> longest = ParseDuration("2562047h47m16.854775807s");
  ASSERT_TRUE(longest.ok());
  ASSERT_EQ(*longest, std::chrono::nanoseconds::max());
  for (std::chrono::nanoseconds timeout : {*longest, std::chrono::nanoseconds(0)}) {
    SCOPED_TRACE(FormatDuration(timeout));
    ServerOptions options;
    options.read_timeout = timeout;
    options.idle_timeout = timeout;
    options.write_timeout = timeout;
    RunningServer s([](ResponseWriter& w, const HttpRequest& r) { (void)w.Write(r.path); },
                    [](const HttpRequest&) { return true; }, options);
    Client half(s.port()), kept(s.port()), silent(s.port());
    half.Send("GET /half HTTP/1.1\r\nHost: x\r\n");
    ASSERT_EQ(kept.Get("/kept").status, 200);
    // Room for the sweep that a deadline wrapped into the past would set off at once.
    std::this_thread::sleep_for(200ms);
    half.Send("\r\n");
    EXPECT_EQ(half.Read().body, "/half");
    EXPECT_EQ(kept.Get("/kept").body, "/kept");
    EXPECT_EQ(silent.Get("/silent").body, "/silent");
  }
}

// Serial steps ("/login" here) that block until released, each named by its X-N field:
// which were asked for (on the loops) and which ran (on the serial thread).
class BlockingSteps {
 public:
  std::function<std::function<void()>(const HttpRequest&)> Step() {
    return [this](const HttpRequest& r) -> std::function<void()> {
      if (r.path != "/login") return {};
      std::string name = r.Header("X-N");
      {
        MutexLock lock(&mu_);
        asked_.insert(name);
      }
      return [this, name] {
        {
          MutexLock lock(&mu_);
          ran_.push_back(name);
        }
        if (name == "first") {
          entered_.count_down();
          released_.wait();
        }
      };
    };
  }
  // Waits (bounded) until the step of `name` was asked for.
  bool WaitAsked(const std::string& name) {
    for (int i = 0; i < 6000; ++i) {
      {
        MutexLock lock(&mu_);
        if (asked_.count(name)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void WaitEntered() { entered_.wait(); }
  void Release() {
    std::call_once(released_once_, [this] { release_.set_value(); });
  }
  // Releases at the end of a scope, so that a failed test does not leave the server's stop
  // waiting for a step that never ends: declare it after the server.
  struct ReleaseAtExit {
    BlockingSteps& steps;
    ~ReleaseAtExit() { steps.Release(); }
  };
  std::vector<std::string> Ran() {
    MutexLock lock(&mu_);
    return ran_;
  }

 private:
  std::latch entered_{1};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag released_once_;
  Mutex mu_;
  std::set<std::string> asked_ GUARDED_BY(mu_);
  std::vector<std::string> ran_ GUARDED_BY(mu_);
};

std::string Login(const std::string& name) {
  return "GET /login HTTP/1.1\r\nHost: x\r\nX-N: " + name + "\r\n\r\n";
}

// Steps wait for the serial thread in a queue of ServerOptions::serial_backlog; the request
// after them is answered 503 with Retry-After at once, and the queue takes more once it has
// room.
TEST(HttpServerTest, AStepPastTheBacklogIsAnswered503AtOnce) {
  BlockingSteps steps;
  ServerOptions options;
  options.serial_backlog = 1;
  options.serial_step = steps.Step();
  RunningServer s([](ResponseWriter& w, const HttpRequest& r) { (void)w.Write(r.path); }, {},
                  options);
  Client first(s.port());
  first.Send(Login("first"));
  steps.WaitEntered();
  // One of these waits for the serial thread, the other finds the queue full.
  Client b(s.port()), c(s.port());
  b.Send(Login("b"));
  c.Send(Login("c"));
  auto read_b = std::async(std::launch::async, [&] { return b.Read(); });
  auto read_c = std::async(std::launch::async, [&] { return c.Read(); });
  BlockingSteps::ReleaseAtExit release{steps};  // before the reads wait for their answers
  std::future<ClientResponse>* refused = nullptr;
  std::future<ClientResponse>* waiting = nullptr;
  for (int i = 0; i < 1000 && !refused; ++i) {
    if (read_b.wait_for(10ms) == std::future_status::ready) {
      refused = &read_b;
      waiting = &read_c;
    } else if (read_c.wait_for(0ms) == std::future_status::ready) {
      refused = &read_c;
      waiting = &read_b;
    }
  }
  ASSERT_NE(refused, nullptr);
  ClientResponse busy = refused->get();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  EXPECT_EQ(busy.body, "503 Service Unavailable\n");
  EXPECT_FALSE(busy.keep_alive);
  EXPECT_EQ(waiting->wait_for(0ms), std::future_status::timeout);
  // Requests without a step are not held up meanwhile.
  EXPECT_EQ(Client(s.port()).Get("/other").body, "/other");

  steps.Release();
  EXPECT_EQ(waiting->get().body, "/login");
  EXPECT_EQ(first.Read().body, "/login");
  Client again(s.port());
  again.Send(Login("again"));
  EXPECT_EQ(again.Read().body, "/login");
  EXPECT_EQ(steps.Ran().size(), 3u);  // first, the one that waited, again
}

// A step waiting for the serial thread whose client hangs up meanwhile, with a FIN or a
// reset, is dropped without running: logins given up on cost no bcrypt.
// A client that only half-closed may still read: it is told to come back instead.
TEST(HttpServerTest, AWaitingStepOfAClientThatHungUpDoesNotRun) {
  enum class Leaves { kClose, kReset, kHalfClose };
  for (Leaves how : {Leaves::kClose, Leaves::kReset, Leaves::kHalfClose}) {
    SCOPED_TRACE(how == Leaves::kClose   ? "closed"
                 : how == Leaves::kReset ? "reset"
                                         : "half-closed");
    BlockingSteps steps;
    ServerOptions options;
    options.serial_step = steps.Step();
    RunningServer s([](ResponseWriter& w, const HttpRequest& r) { (void)w.Write(r.path); }, {},
                    options);
    BlockingSteps::ReleaseAtExit release{steps};
    Client first(s.port());
    first.Send(Login("first"));
    steps.WaitEntered();
    Client gone(s.port());
    gone.Send(Login("gone"));
    ASSERT_TRUE(steps.WaitAsked("gone"));
    if (how == Leaves::kHalfClose) {
      gone.HalfClose();
    } else {
      gone.HangUp(how == Leaves::kReset);
    }
    Client later(s.port());
    later.Send(Login("later"));
    ASSERT_TRUE(steps.WaitAsked("later"));

    steps.Release();
    EXPECT_EQ(later.Read().body, "/login");  // its step ran after the one that was dropped
    EXPECT_EQ(first.Read().body, "/login");
    EXPECT_EQ(steps.Ran(), (std::vector<std::string>{"first", "later"}));
    if (how == Leaves::kHalfClose) {
      ClientResponse told = gone.Read();
      EXPECT_EQ(told.status, 503);
      EXPECT_EQ(told.Header("Retry-After"), "1");
    }
  }
}

// Everything on request threads, or only "/slow" off the event loop.
class HttpServerSlowPath : public HttpServerModes {
 protected:
  QuickRequest Mode() const {
    if (!GetParam()) return {};
    return [](const HttpRequest& r) { return r.path != "/slow"; };
  }
};
INSTANTIATE_TEST_SUITE_P(Where, HttpServerSlowPath, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "OthersOnTheLoop" : "AllOnThreads";
                         });

TEST_P(HttpServerSlowPath, SlowHandlerNeverDelaysOtherRequests) {
  std::latch entered(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RunningServer s(
      [&](ResponseWriter& w, const HttpRequest& r) {
        if (r.path == "/slow") {
          entered.count_down();
          released.wait();
        }
        (void)w.Write(r.path);
      },
      Mode());
  auto slow = std::async(std::launch::async, [&] { return Client(s.port()).Get("/slow"); });
  entered.wait();
  // Answered while /slow is provably still blocked inside its handler.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Client(s.port()).Get("/healthz").body, "/healthz");
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(slow.get().body, "/slow");
}

TEST_P(HttpServerSlowPath, ShutdownClosesIdleAndWaitsForActiveRequests) {
  std::latch entered(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto s = std::make_unique<RunningServer>(
      [&](ResponseWriter& w, const HttpRequest& r) {
        if (r.path == "/slow") {
          entered.count_down();
          released.wait();
        }
        (void)w.Write("done");
      },
      Mode());
  const int port = s->port();
  Client idle(port);
  ASSERT_EQ(idle.Get("/").status, 200);  // now idle on a kept-alive connection

  auto slow = std::async(std::launch::async, [&] { return Client(port).Get("/slow"); });
  entered.wait();

  // The active request outlasts a short deadline.
  Error timed_out = s->server().Shutdown(std::chrono::steady_clock::now() + 200ms);
  EXPECT_TRUE(timed_out.Is(ErrorKind::kTimeout)) << timed_out.text();
  EXPECT_TRUE(idle.ClosedByPeer());
  Error serving = s->WaitServing();
  EXPECT_TRUE(serving.Is(ErrorKind::kServerClosed)) << serving.text();
  EXPECT_EQ(serving.text(), "http: Server closed");
  // The listener is gone.
  EXPECT_THROW(Client{port}, boost::system::system_error);

  release.set_value();
  ClientResponse r = slow.get();
  EXPECT_EQ(r.body, "done");  // the active request completed
  EXPECT_FALSE(r.keep_alive);
  EXPECT_FALSE(s->server().Shutdown(std::chrono::steady_clock::now() + 10s));
}

TEST_P(HttpServerSlowPath, PipelinedRequestsAreAnsweredInOrder) {
  RunningServer s([](ResponseWriter& w,
                     const HttpRequest& r) { (void)w.Write(r.path + ":" + r.Header("X-N")); },
                  Mode());
  Client c(s.port());
  // One write carries five requests, quick and slow mixed, one with a body.
  c.Send(
      "GET /a HTTP/1.1\r\nHost: x\r\nX-N: 1\r\n\r\n"
      "GET /slow HTTP/1.1\r\nHost: x\r\nX-N: 2\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: x\r\nX-N: 3\r\nContent-Length: 3\r\n\r\nxyz"
      "POST /slow HTTP/1.1\r\nHost: x\r\nX-N: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n"
      "GET /c HTTP/1.1\r\nHost: x\r\nX-N: 5\r\nConnection: close\r\n\r\n");
  for (const char* want : {"/a:1", "/slow:2", "/b:3", "/slow:4", "/c:5"}) {
    ClientResponse r = c.Read();
    EXPECT_EQ(r.status, 200) << want;
    EXPECT_EQ(r.body, want);
  }
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST(HttpServerTest, AClientThatDoesNotReadNeverHoldsUpTheLoop) {
  // Far more than the socket buffers hold, so most of it waits in the server.
  std::string big(32 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  RunningServer s(
      [&](ResponseWriter& w, const HttpRequest& r) {
        (void)w.Write(r.path == "/big" ? std::string_view(big) : std::string_view("small"));
      },
      [](const HttpRequest&) { return true; });
  Client stalled(s.port());
  stalled.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // Answered while the first client has not read a byte of its answer.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Client(s.port()).Get("/other").body, "small");
  ClientResponse r = stalled.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == big) << "body of " << r.body.size() << " bytes differs";
  EXPECT_EQ(stalled.Get("/other").body, "small");
}

TEST(HttpServerTest, ShutdownBeforeListeningSucceeds) {
  HttpServer server("127.0.0.1:0", [](ResponseWriter&, const HttpRequest&) {});
  EXPECT_FALSE(server.Shutdown(std::chrono::steady_clock::now() + 1s));
  Error err = server.ListenAndServe();
  EXPECT_TRUE(err.Is(ErrorKind::kServerClosed)) << err.text();
}

TEST(HttpServerTest, ListenErrorsReadLikeGo) {
  RunningServer first([](ResponseWriter&, const HttpRequest&) {});
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  struct Case {
    std::string address;
    std::string want;
  };
  const Case cases[] = {
      {address, "listen tcp " + address + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
  };
  for (const auto& c : cases) {
    HttpServer second(c.address, [](ResponseWriter&, const HttpRequest&) {});
    Error err = second.ListenAndServe();
    EXPECT_EQ(err.text(), c.want) << c.address;
    EXPECT_FALSE(err.Is(ErrorKind::kServerClosed));
  }
}

}  // namespace
}  // namespace skelvar::http
