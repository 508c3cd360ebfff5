// Admission cost of the token bucket against the cheapest possible shared counter: one
// atomic decrement on one counter, run the same way in the same process. Prints
// admissions per second for 1, 2 and 8 threads and the ratio ours / baseline.
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "common/rate_limiter.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each thread performs `per_thread` operations; returns operations per second overall.
double Measure(int threads, int64_t per_thread, const std::function<bool()>& op,
               int64_t* admitted) {
  std::atomic<int64_t> ok{0};
  std::barrier start(threads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      start.arrive_and_wait();
      int64_t mine = 0;
      for (int64_t i = 0; i < per_thread; ++i) mine += op() ? 1 : 0;
      ok.fetch_add(mine);
    });
  }
  start.arrive_and_wait();
  auto begin = Clock::now();
  for (auto& th : pool) th.join();
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  *admitted = ok.load();
  return static_cast<double>(threads) * static_cast<double>(per_thread) / seconds;
}

}  // namespace

int main() {
  constexpr int64_t kPerThread = 2'000'000;  // bounded: at most 16M operations per row
  std::printf("%-8s %18s %18s %8s\n", "threads", "bucket adm/s", "atomic dec/s", "ratio");
  for (int threads : {1, 2, 8}) {
    const int64_t total = threads * kPerThread;
    // Sized so that every take is admitted: we measure admissions, not refusals. The
    // refill interval is long enough never to tick during the run.
    auto limiter = skelvar::NewRateLimiter(std::chrono::hours(1), total);
    if (!limiter.ok()) {
      std::fprintf(stderr, "NewRateLimiter: %s\n", limiter.error().text().c_str());
      return 1;
    }
    auto bucket = *limiter;
    int64_t bucket_admitted = 0;
    double ours = Measure(
        threads, kPerThread, [&] { return bucket->TryTake(); }, &bucket_admitted);

    std::atomic<int64_t> counter{total};
    int64_t base_admitted = 0;
    double base = Measure(
        threads, kPerThread, [&] { return counter.fetch_sub(1, std::memory_order_acq_rel) > 0; },
        &base_admitted);
    if (bucket_admitted != total || base_admitted != total) {
      std::fprintf(stderr, "admitted %lld / %lld of %lld\n", (long long)bucket_admitted,
                   (long long)base_admitted, (long long)total);
      return 1;
    }
    std::printf("%-8d %18.0f %18.0f %8.2f\n", threads, ours, base, ours / base);
  }
  return 0;
}
