// Serves "/healthz" (the exporter's health answer) from our HttpServer alone, for the
// health benchmark when the exporter binary is not built. Usage: healthz_server HOST:PORT
#include <csignal>
#include <cstdio>
#include <thread>

#include "http/router.h"
#include "http/server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HOST:PORT\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  auto router = std::make_shared<skelvar::http::Router>();
  (void)router->Handle("/healthz", [](skelvar::http::ResponseWriter& w,
                                      const skelvar::http::HttpRequest&) {
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write("{\"status\":\"ok\",\"message\":\"skelvar_exporter is running normally.\"}\n");
  });
  skelvar::http::HttpServer server(
      argv[1],
      [router](skelvar::http::ResponseWriter& w, const skelvar::http::HttpRequest& r) {
        router->Serve(w, r);
      },
      [](const skelvar::http::HttpRequest&) { return true; });
  skelvar::Error err = server.ListenAndServe();
  std::fprintf(stderr, "%s\n", err.text().c_str());
  return 1;
}
