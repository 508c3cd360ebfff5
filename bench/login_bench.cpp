// What a login costs the server in CPU, through a real server with a web configuration that
// has one user whose bcrypt hash has cost 14: the first right login pays that bcrypt once
// (the baseline), an unknown user must cost the fixed cost-10 stand-in, and a wrong password
// sent again must cost a lookup. Goal: each of the two below 0.1 s of CPU. Then logins of
// unknown users from many clients at once: they must take one core, not all of them.
//   build/login_bench
#include <crypt.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "common/base64.h"
#include "http/server.h"
#include "http/web_guard.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/tls_test_support.h"

namespace {

using namespace std::chrono_literals;
using skelvar::http::testing::Client;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string Hash(const std::string& password, int cost) {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt.data(), salt.size());
  crypt_data data{};
  return crypt_r(password.c_str(), salt.data(), &data);
}

// The process's CPU time for one request on a new connection, and its status.
double Cost(int port, const std::string& credentials, int* status) {
  double before = CpuSeconds();
  *status = Client(port)
                .Get("/healthz", {{"Authorization", "Basic " + skelvar::Base64Encode(credentials)}})
                .status;
  return CpuSeconds() - before;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main() {
  std::printf("load average: %s\n", Load().c_str());
  skelvar::testing::TempDir dir;
  const std::string path = dir / "web.yml";
  std::ofstream(path) << "basic_auth_users:\n  alice: " << Hash("right", 14) << "\n";
  auto web = skelvar::http::LiveWebConfig::Open(path);
  if (!web.ok()) {
    std::fprintf(stderr, "%s\n", web.error().text().c_str());
    return 1;
  }
  skelvar::http::ServerOptions options;
  auto guarded = skelvar::http::GuardRoutes(
      *web,
      [](skelvar::http::ResponseWriter& w, const skelvar::http::HttpRequest&) {
        (void)w.Write("ok");
      },
      [](const skelvar::http::HttpRequest&) { return true; }, &options);
  skelvar::http::HttpServer server("127.0.0.1:0", guarded.handler, guarded.quick, options);
  auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
  int port = server.WaitListening(10s);

  int status = 0;
  double baseline = Cost(port, "alice:right", &status);
  std::printf("first right login (one cost-14 bcrypt, the baseline): %.3f s CPU, status %d\n",
              baseline, status);
  std::vector<double> unknown, wrong;
  for (int i = 0; i < 5; i++)
    unknown.push_back(Cost(port, "nobody" + std::to_string(i) + ":right", &status));
  double first_wrong = Cost(port, "alice:wrong", &status);
  for (int i = 0; i < 5; i++) wrong.push_back(Cost(port, "alice:wrong", &status));
  auto report = [&](const char* what, double seconds) {
    std::printf("%s: %.4f s CPU (median of 5), ratio to the baseline %.4f, goal < 0.1 s: %s\n",
                what, seconds, seconds / baseline, seconds < 0.1 ? "met" : "MISSED");
  };
  report("unknown user, a new name each time", Median(unknown));
  std::printf("first wrong password of alice (one cost-14 bcrypt): %.3f s CPU\n", first_wrong);
  report("the same wrong password again", Median(wrong));

  // Logins that each need a bcrypt, from 8 clients at once.
  constexpr int kClients = 8;
  double cpu_before = CpuSeconds();
  auto wall_before = std::chrono::steady_clock::now();
  std::vector<std::future<double>> clients;
  for (int i = 0; i < kClients; i++)
    clients.push_back(std::async(std::launch::async, [&, i] {
      int s;
      return Cost(port, "stranger" + std::to_string(i) + ":x", &s);
    }));
  for (auto& c : clients) c.get();
  double cpu = CpuSeconds() - cpu_before;
  double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  std::printf("%d unknown users at once: %.3f s CPU in %.3f s, %.2f cores (goal <= 1)\n", kClients,
              cpu, wall, cpu / wall);
  std::printf("load average: %s\n", Load().c_str());
  (void)server.Shutdown(std::chrono::steady_clock::now() + 10s);
  serving.wait();
  return 0;
}
