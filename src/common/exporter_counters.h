// ExporterCounters: what the exporter counts about itself (cycles, broker steps that
// failed, executions), as atomics that the layers update through the event each names,
// where the event happens; any thread.
// Relaxed increments only: the message path pays no lock and no lookup, and a scrape reads
// values that are each exact, not a snapshot taken together.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace skelvar {

class ExporterCounters {
 public:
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
  using Failures = std::array<std::atomic<uint64_t>, static_cast<size_t>(Step::kCount)>;
  using Aborts = std::array<std::atomic<uint64_t>, static_cast<size_t>(Abort::kCount)>;

  ExporterCounters() = default;
  ExporterCounters(const ExporterCounters&) = delete;
  ExporterCounters& operator=(const ExporterCounters&) = delete;

  // The events, each counted where it happens.
  void CycleStarted() {
    Add(cycles_started_);
    Move(cycles_running_, 1);
  }
  void CycleEnded() { Move(cycles_running_, -1); }
  void CycleRefused() { Add(cycles_refused_); }
  void Failed(Step step) { Add(cycle_failures_[static_cast<size_t>(step)]); }
  void CycleRegistered() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    last_cycle_success_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                                 std::memory_order_relaxed);
  }
  void ExecutionStarted() { Move(executions_running_, 1); }
  void ExecutionEnded() { Move(executions_running_, -1); }
  void Aborted(Abort reason) { Add(executions_aborted_[static_cast<size_t>(reason)]); }
  void SettleFailed() { Add(settle_failures_); }
  void ChildGuardRestarted() { Add(child_guard_restarts_); }

  // What a scrape (or a test) reads.
  const std::atomic<int64_t>& cycles_running() const { return cycles_running_; }
  const std::atomic<uint64_t>& cycles_started() const { return cycles_started_; }
  const std::atomic<uint64_t>& cycles_refused() const { return cycles_refused_; }
  const Failures& cycle_failures() const { return cycle_failures_; }
  // Unix time in nanoseconds; 0 until a cycle has registered its consumer.
  const std::atomic<int64_t>& last_cycle_success_ns() const { return last_cycle_success_ns_; }
  const std::atomic<int64_t>& executions_running() const { return executions_running_; }
  const Aborts& executions_aborted() const { return executions_aborted_; }
  const std::atomic<uint64_t>& settle_failures() const { return settle_failures_; }
  // New child guards started because the one before had died.
  const std::atomic<uint64_t>& child_guard_restarts() const { return child_guard_restarts_; }

 private:
  static void Add(std::atomic<uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
  }
  static void Move(std::atomic<int64_t>& gauge, int64_t by) {
    gauge.fetch_add(by, std::memory_order_relaxed);
  }

  // Each updated on its own with relaxed order (see the file comment).
  std::atomic<int64_t> cycles_running_{0};
  std::atomic<uint64_t> cycles_started_{0};
  std::atomic<uint64_t> cycles_refused_{0};
  Failures cycle_failures_{};
  std::atomic<int64_t> last_cycle_success_ns_{0};
  std::atomic<int64_t> executions_running_{0};
  Aborts executions_aborted_{};
  std::atomic<uint64_t> settle_failures_{0};
  std::atomic<uint64_t> child_guard_restarts_{0};
};

// The label value of each step and reason, in enum order.
inline constexpr std::array<const char*, static_cast<size_t>(ExporterCounters::Step::kCount)>
    kCycleStepNames{"configuration", "connect", "channel",         "qos",         "declare",
                    "bind",          "consume", "connection_lost", "channel_lost"};
inline constexpr std::array<const char*, static_cast<size_t>(ExporterCounters::Abort::kCount)>
    kAbortReasonNames{"timeout", "stop"};

}  // namespace skelvar
