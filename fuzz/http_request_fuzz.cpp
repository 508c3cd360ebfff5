// The request path of the HTTP server: arbitrary bytes through one real connection (Beast's
// parser and its limits, the router, keep-alive, pipelining, body discarding), over an
// in-memory stream. The first byte sets how many bytes each read gets, so that heads and
// bodies also arrive cut at many places.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "http/connection.h"
#include "http/plain_reply.h"
#include "http/router.h"

namespace {

using namespace skelvar::http;

std::shared_ptr<Router> MakeRouter() {
  auto router = std::make_shared<Router>();
  (void)router->Handle("/healthz", [](ResponseWriter& w, const HttpRequest&) {
    w.SetHeader("Content-Type", "application/json");
    (void)w.Write("{\"status\":\"ok\"}\n");
  });
  (void)router->Handle("/metrics", [](ResponseWriter& w, const HttpRequest& r) {
    w.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.SetHeader("X-Echo", r.Header("Accept"));  // a client's bytes in an answer's head
    (void)w.Write(std::string(70 << 10, 'm'));  // past the size that would stream
  });
  (void)router->Handle("/", [](ResponseWriter& w, const HttpRequest& r) {
    if (r.path != "/") return PlainError(w, kPageNotFound);
    w.SetHeader("Content-Type", "text/html; charset=UTF-8");
    (void)w.Write("<html></html>");
  });
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<Router> kRouter = MakeRouter();
  if (size == 0) return 0;
  namespace asio = boost::asio;
  namespace test = boost::beast::test;
  asio::io_context ioc;
  conn::SharedSettings settings;
  settings.handler = [](ResponseWriter& w, const HttpRequest& r) { kRouter->Serve(w, r); };
  conn::Shared shared(std::move(settings));
  conn::LoopSessions sessions;
  test::stream server(ioc), client(ioc);
  server.connect(client);
  // 1 to 15 bytes a read for fine cuts, larger steps above, 0 for everything at once; at most
  // a few hundred reads, or long inputs cost seconds each.
  size_t read_size = data[0] == 0 ? size : data[0] < 16 ? data[0] : data[0] * size_t{64};
  read_size = std::max(read_size, size / 256);
  server.read_size(read_size);
  client.write_some(asio::buffer(data + 1, size - 1));
  client.close();
  auto c = std::make_shared<conn::Connection<test::stream>>(nullptr, std::move(server), shared,
                                                            sessions, "fuzz");
  c->Start();
  c.reset();
  ioc.run();
  // Every connection ends once its client has gone.
  if (sessions.size() != 0) std::abort();
  std::string out(client.str());
  if (!out.empty() && out.rfind("HTTP/1.", 0) != 0) std::abort();
  return 0;
}
