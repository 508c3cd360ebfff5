// The deadline of the scrape being served on this thread. The Prometheus collector
// interface carries no request context, but a gather runs its collectors on the request's
// own thread; so the metrics handler sets the deadline for the time of the gather with a
// ScrapeDeadline, and the scrape cycle reads it with ScrapeDeadline::Current() to bound its
// broker steps.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace skelvar::exposition {

class ScrapeDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Sets this thread's deadline (none: the scrape has no deadline) until destroyed, when
  // the previous one comes back.
  explicit ScrapeDeadline(std::optional<Clock::time_point> deadline);
  ~ScrapeDeadline();
  ScrapeDeadline(const ScrapeDeadline&) = delete;
  ScrapeDeadline& operator=(const ScrapeDeadline&) = delete;

  static std::optional<Clock::time_point> Current();

 private:
  std::optional<Clock::time_point> previous_;
};

// The header Prometheus sends with its scrape timeout in seconds.
inline constexpr const char* kScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";

// The deadline for the broker steps of a scrape that started at `start` with the header's
// value `timeout_seconds`: the timeout less a margin for answering (the lesser of 0.5 s and
// a tenth of it). None when the value is empty, not a positive number, or not finite.
std::optional<ScrapeDeadline::Clock::time_point> DeadlineFromHeader(
    std::string_view timeout_seconds, ScrapeDeadline::Clock::time_point start);

}  // namespace skelvar::exposition
