#include "http/connection.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace skelvar::http {
namespace {

namespace asio = boost::asio;
namespace test = boost::beast::test;

// What one request over an in-memory connection got, and what its head drew on the shared
// budget while the handler ran.
struct Served {
  std::string answer;
  size_t drawn_in_handler = 0;
  size_t drawn_after = 0;
};

Served Serve(size_t head_budget, const std::string& raw) {
  Served out;
  const conn::Shared* seen = nullptr;
  conn::SharedSettings settings;
  settings.head_budget = head_budget;
  settings.handler = [&](ResponseWriter& w, const HttpRequest& r) {
    out.drawn_in_handler = seen->HeadBytes();
    (void)w.Write(std::to_string(r.headers.All().size()));
  };
  conn::Shared shared(std::move(settings));
  seen = &shared;
  asio::io_context ioc;
  conn::LoopSessions sessions;
  test::stream server(ioc), client(ioc);
  server.connect(client);
  client.write_some(asio::buffer(raw));
  client.close();
  auto c = std::make_shared<conn::Connection<test::stream>>(nullptr, std::move(server), shared,
                                                            sessions, "test");
  c->Start();
  c.reset();
  ioc.run();
  out.answer = std::string(client.str());
  out.drawn_after = shared.HeadBytes();
  return out;
}

// Connections that answer "ok" on their loop.
conn::SharedSettings AnswerOk() {
  conn::SharedSettings settings;
  settings.handler = [](ResponseWriter& w, const HttpRequest&) { (void)w.Write("ok"); };
  return settings;
}

std::string HeadWith(size_t count, const std::string& field) {
  std::string raw = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (size_t i = 1; i < count; ++i) raw += field + "\r\n";
  return raw + "\r\n";
}

// A head is charged at what it costs once parsed, not at its bytes: a field of four bytes
// takes a slot of two strings in the request. The budget for heads past kHeadFree and the
// bound on fields refuse with 431 what does not fit.
TEST(HttpConnectionTest, AHeadIsChargedAtWhatItsFieldsCost) {
  constexpr size_t kSlot = sizeof(std::pair<std::string, std::string>);
  const std::string big_value(200 << 10, 'v');
  struct Case {
    std::string name;
    std::string raw;
    size_t budget;
    int status;
    size_t min_drawn;  // at least this much of the budget while the handler runs
  };
  const Case cases[] = {
      {"a few fields are the connection's own", HeadWith(3, "a: 1"), conn::kHeadBudget, 200, 0},
      // 3.6 KB on the wire, far past kHeadFree once parsed.
      {"900 tiny fields", HeadWith(900, "a:"), conn::kHeadBudget, 200,
       900 * kSlot - conn::kHeadFree},
      {"900 tiny fields past a budget their bytes fit in", HeadWith(900, "a:"), 16 << 10, 431, 0},
      {"as many fields as taken", HeadWith(conn::kMaxHeadFields, "a:"), conn::kHeadBudget, 200,
       conn::kMaxHeadFields * kSlot - conn::kHeadFree},
      {"one field more", HeadWith(conn::kMaxHeadFields + 1, "a:"), conn::kHeadBudget, 431, 0},
      // The buffer that read the value, and the value's own string.
      {"a 200 KiB value", HeadWith(2, "Cookie: " + big_value), conn::kHeadBudget, 200,
       2 * big_value.size() - conn::kHeadFree},
      {"a 200 KiB value past the budget", HeadWith(2, "Cookie: " + big_value), 300 << 10, 431, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = Serve(c.budget, c.raw);
    EXPECT_EQ(s.answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << s.answer;
    if (c.status == 200) {
      EXPECT_GE(s.drawn_in_handler, c.min_drawn);
      EXPECT_LE(s.drawn_in_handler, c.budget);
    }
    EXPECT_EQ(s.drawn_after, 0u);  // all given back once the connection is gone
  }
}

// What the heads of one server draw together stays within its budget, however many are
// held at once (their handlers waiting for a pool thread here); a head that finds it used up
// is refused, and gets in again once the others have given back.
TEST(HttpConnectionTest, HeadsHeldAtOnceShareOneBudget) {
  std::vector<std::function<void()>>* waiting = nullptr;
  conn::SharedSettings settings = AnswerOk();
  settings.head_budget = 256 << 10;
  settings.offload = [&](std::function<void()> task) { waiting->push_back(std::move(task)); };
  conn::Shared shared(std::move(settings));
  conn::LoopSessions sessions;
  asio::io_context ioc;
  // Handlers that wait for a pool thread; they go before the io_context.
  std::vector<std::function<void()>> pool;
  waiting = &pool;
  const std::string head = HeadWith(900, "a:");  // ~70 KiB to draw once parsed
  auto connect = [&] {
    test::stream server(ioc);
    auto client = std::make_unique<test::stream>(ioc);
    server.connect(*client);
    client->write_some(asio::buffer(head));
    std::make_shared<conn::Connection<test::stream>>(nullptr, std::move(server), shared, sessions,
                                                     "test")
        ->Start();
    return client;
  };
  std::vector<std::unique_ptr<test::stream>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(connect());
  ioc.poll();
  EXPECT_LE(shared.HeadBytes(), shared.Settings().head_budget);
  const size_t held = pool.size();
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, clients.size());
  for (auto& task : pool) task();
  pool.clear();
  ioc.poll();
  size_t ok = 0, refused = 0;
  for (auto& c : clients) {
    const std::string answer(c->str());
    ok += answer.rfind("HTTP/1.1 200", 0) == 0;
    refused += answer.rfind("HTTP/1.1 431", 0) == 0;
  }
  EXPECT_EQ(ok, held);
  EXPECT_EQ(ok + refused, clients.size());
  // The answered ones gave their share back: the same head gets in again.
  clients.push_back(connect());
  ioc.poll();
  EXPECT_EQ(pool.size(), 1u);
  for (auto& task : pool) task();
  pool.clear();
  ioc.poll();
  EXPECT_EQ(std::string(clients.back()->str()).rfind("HTTP/1.1 200", 0), 0u);
  for (auto& c : clients) c->close();
  ioc.run();
  EXPECT_EQ(shared.HeadBytes(), 0u);
}

// A head still arriving is held in the read buffer: whatever its size, what is charged for
// it covers at least the bytes that buffer holds, so that heads cannot hold more than the
// budget. (Beast's flat_buffer grows to twice what it holds, more than the charge asked.)
TEST(HttpConnectionTest, AnUnfinishedHeadIsChargedAtLeastWhatItsBufferHolds) {
  conn::Shared shared(AnswerOk());
  const size_t sizes[] = {100 << 10, 300 << 10, 600 << 10, 1000 << 10};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    asio::io_context ioc;
    conn::LoopSessions sessions;
    test::stream server(ioc), client(ioc);
    server.connect(client);
    std::string raw = "GET / HTTP/1.1\r\nHost: x\r\nCookie: ";
    raw.append(size - raw.size(), 'a');  // never ends
    client.write_some(asio::buffer(raw));
    std::make_shared<conn::Connection<test::stream>>(nullptr, std::move(server), shared, sessions,
                                                     "test")
        ->Start();
    ioc.poll();
    EXPECT_GE(shared.HeadBytes() + conn::kHeadFree, raw.size());
    client.close();
    ioc.run();
    EXPECT_EQ(shared.HeadBytes(), 0u);
  }
}

// A kept-alive connection that has been answered holds nothing of the shared budget while
// it waits, whatever its requests were (pipelined, with bodies, chunked, 100-continue, a
// head past kHeadFree), and a connection that goes mid-request gives it all back.
TEST(HttpConnectionTest, AnsweredOrGoneRequestsGiveTheirShareBack) {
  const std::string big = HeadWith(900, "a:");  // ~40 KiB drawn once parsed
  const std::string body(200 << 10, 'b');
  auto chunked = [&] {
    std::string raw = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n";
    raw += std::string(big.substr(big.find("\r\n", 16) + 2));
    raw.resize(raw.size() - 2);
    raw += "\r\n";
    for (int i = 0; i < 50; ++i) raw += "1000\r\n" + std::string(0x1000, 'c') + "\r\n";
    return raw + "0\r\n\r\n";
  };
  const std::string big_post = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n" + big.substr(big.find("\r\n") + 2) + body;
  struct Case {
    std::string name;
    std::string raw;
    bool idle_after;  // all answered; the connection waits for more
  };
  const Case cases[] = {
      {"a big head", big, true},
      {"ten big heads pipelined",
       [&] {
         std::string r;
         for (int i = 0; i < 10; ++i) r += big;
         return r;
       }(),
       true},
      {"a big head with a body", big_post, true},
      {"a big head with a chunked body", chunked(), true},
      {"100-continue",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n" +
           big.substr(big.find("\r\n", 16) + 2) + "hello",
       true},
      {"gone mid-head", big.substr(0, big.size() - 10), false},
      {"gone mid-body", big_post.substr(0, big_post.size() - 1000), false},
      {"gone mid-chunk", chunked().substr(0, 60000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn::Shared shared(AnswerOk());
    asio::io_context ioc;
    conn::LoopSessions sessions;
    test::stream server(ioc), client(ioc);
    server.connect(client);
    client.write_some(asio::buffer(c.raw));
    std::make_shared<conn::Connection<test::stream>>(nullptr, std::move(server), shared, sessions,
                                                     "test")
        ->Start();
    ioc.poll();
    const std::string answers(client.str());
    if (c.idle_after) {
      EXPECT_EQ(shared.HeadBytes(), 0u) << answers.substr(0, 200);
      EXPECT_EQ(answers.find("HTTP/1.1 4"), std::string::npos) << answers.substr(0, 200);
    }
    client.close();
    ioc.run();
    EXPECT_EQ(shared.HeadBytes(), 0u);
  }
}

}  // namespace
}  // namespace skelvar::http
