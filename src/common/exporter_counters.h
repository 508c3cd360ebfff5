// ExporterCounters: what the exporter counts about itself (cycles, broker steps that
// failed, executions), as plain atomics that the layers update where each event happens.
// Relaxed increments only: the message path pays no lock and no lookup, and a scrape reads
// values that are each exact, not a snapshot taken together.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace skelvar {

struct ExporterCounters {
  // The step a consume cycle ended at; the order is the order of the label values.
  enum class Step : size_t {
    kConfiguration,
    kConnect,
    kChannel,
    kQos,
    kDeclare,
    kBind,
    kConsume,
    kConnectionLost,
    kChannelLost,
    kCount
  };
  enum class Abort : size_t { kTimeout, kStop, kCount };

  std::atomic<int64_t> cycles_running{0};
  std::atomic<uint64_t> cycles_started{0};
  std::atomic<uint64_t> cycles_refused{0};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Step::kCount)> cycle_failures{};
  // Unix time in nanoseconds; 0 until a cycle has registered its consumer.
  std::atomic<int64_t> last_cycle_success_ns{0};
  std::atomic<int64_t> executions_running{0};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Abort::kCount)> executions_aborted{};
  std::atomic<uint64_t> settle_failures{0};
  // New child guards started because the one before had died.
  std::atomic<uint64_t> child_guard_restarts{0};

  void Failed(Step step) {
    cycle_failures[static_cast<size_t>(step)].fetch_add(1, std::memory_order_relaxed);
  }
  void Aborted(Abort reason) {
    executions_aborted[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  }
  void Add(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
  void Move(std::atomic<int64_t>& gauge, int64_t by) {
    gauge.fetch_add(by, std::memory_order_relaxed);
  }
  void CycleRegistered() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    last_cycle_success_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                                std::memory_order_relaxed);
  }
};

// The label value of each step and reason, in enum order.
inline constexpr std::array<const char*, static_cast<size_t>(ExporterCounters::Step::kCount)>
    kCycleStepNames{"configuration", "connect", "channel", "qos", "declare",
                    "bind", "consume", "connection_lost", "channel_lost"};
inline constexpr std::array<const char*, static_cast<size_t>(ExporterCounters::Abort::kCount)>
    kAbortReasonNames{"timeout", "stop"};

}  // namespace skelvar
