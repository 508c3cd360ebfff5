// The rate-limit step of the metrics path's middleware chain: each scrape takes one token
// from a token bucket or is refused at once with 429 "rate limited". Scrapes are costly
// (each starts a consume cycle), the health answer, landing page and icon are never limited.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/rate_limiter.h"
#include "http/request.h"

namespace skelvar::http {

// Logs "ratelimit middleware init" (info) and the settings (debug), and returns the step.
// `interval` and `size` are the rate_limit_interval and rate_limit_size values. Without a
// limiter (building it failed) every request is refused: the operator asked for a limit,
// so the metrics path stays closed rather than open to unlimited scrapes.
HandlerFunc Ratelimit(std::shared_ptr<RateLimiter> limiter, std::chrono::nanoseconds interval,
                      int64_t size);

// The installation step of setupHttpServer when use_ratelimit is set: builds the limiter
// from the two flag values, logs "ratelimit middleware init error: %v" when that fails,
// and returns the step built by Ratelimit, to be appended to the chain with Use.
HandlerFunc SetupRatelimit(std::chrono::nanoseconds interval, int64_t size);

}  // namespace skelvar::http
