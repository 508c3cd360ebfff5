/*
 * Keeps the soft limits in process-wide atomics. RaiseOpenFileLimit stores both values and only
 * then sets `raised` with release order. RaisedOpenFileLimits loads `raised` with acquire order
 * before reading the pair, so a reader that sees the flag also sees both values.
 */
#include "common/fd_limit.h"

#include <atomic>
#include <cerrno>

namespace skelvar {

namespace {

// Written once at start-up, before any launcher reads them; `raised` publishes the pair.
std::atomic<bool> raised{false};
std::atomic<rlim_t> original_soft{0};
std::atomic<rlim_t> raised_soft{0};

}  // namespace

Error RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Error::FromErrno(errno, "getrlimit");
  // Already at the hard limit: success with nothing stored, so RaisedOpenFileLimits stays empty.
  if (limit.rlim_cur == limit.rlim_max) return Error();
  rlim_t original = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return Error::FromErrno(errno, "setrlimit");
  original_soft.store(original, std::memory_order_relaxed);
  raised_soft.store(limit.rlim_cur, std::memory_order_relaxed);
  raised.store(true, std::memory_order_release);
  return Error();
}

std::optional<OpenFileLimits> RaisedOpenFileLimits() {
  if (!raised.load(std::memory_order_acquire)) return std::nullopt;
  return OpenFileLimits{original_soft.load(std::memory_order_relaxed),
                        raised_soft.load(std::memory_order_relaxed)};
}

}  // namespace skelvar
