/*
 * Keeps one optional deadline per thread: each ScrapeDeadline sets it and puts the previous one
 * back when destroyed, so nested scopes restore in stack order. DeadlineFromHeader turns the
 * scrape-timeout header into a deadline.
 */
#include "exposition/scrape_deadline.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace skelvar::exposition {

namespace {

// Each thread has its own value, so concurrent scrapes on different threads never see each other's
// deadline.
thread_local std::optional<ScrapeDeadline::Clock::time_point> current;

}  // namespace

ScrapeDeadline::ScrapeDeadline(std::optional<Clock::time_point> deadline) : previous_(current) {
  current = deadline;
}

ScrapeDeadline::~ScrapeDeadline() { current = previous_; }

std::optional<ScrapeDeadline::Clock::time_point> ScrapeDeadline::Current() { return current; }

std::optional<ScrapeDeadline::Clock::time_point> DeadlineFromHeader(
    std::string_view timeout_seconds, ScrapeDeadline::Clock::time_point start) {
  std::string text(timeout_seconds);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  // The value is rejected unless the whole text parses as a number. For example, "10s" or ""
  // yields no deadline.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0) {
    return std::nullopt;
  }
  // Past a day the figure means nothing for one scrape; it also keeps the sum in range.
  seconds = std::min(seconds, 86400.0);
  // For example, a 10 s timeout gives a 0.5 s margin and a deadline of start + 9.5 s, while 2 s
  // gives 0.2 s and start + 1.8 s.
  double margin = std::min(0.5, seconds / 10);
  auto left = std::chrono::duration_cast<ScrapeDeadline::Clock::duration>(
      std::chrono::duration<double>(seconds - margin));
  return start + left;
}

}  // namespace skelvar::exposition
