// Cycles: the consume cycles the service's scrapes have started, owned and joined. Thread-safe. It
// caps how many run at once (each holds a broker connection, four threads and at most one child,
// for as long as its executable runs), and stops them all in order when the service stops:
//
//   1. BeginStop: no new cycle starts, and every running one is cancelled as SIGTERM
//      cancels it: it starts no further execution, lets the running one finish and
//      settles it by its exit code, returns what it still receives to the queue.
//   2. Stop waits for them up to `stop_timeout`. Past it, the abort token is requested:
//      the processors terminate their children (SIGTERM, then SIGKILL) and return those
//      messages to the queue. A cycle still not ended a grace later has its connection
//      abandoned, which hands every unsettled message back to the broker.
//   3. Every cycle's thread is joined.
//
// Stop first ends every broker step still waiting on its broker (StepsToken): a scrape's
// dial, login and set-up, and a cycle's registration. The service stops the cycles once
// the HTTP server's grace is over, so no scrape outlives that grace waiting on a broker.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>

#include "common/exporter_counters.h"
#include "common/mutex.h"
#include "queue/consumer.h"
#include "queue/cycle_runner.h"

namespace skelvar::queue {

class Cycles {
 public:
  // `max_cycles` < 1 means no cap. `counters` get the cycles started, refused and running.
  explicit Cycles(int max_cycles, std::shared_ptr<ExporterCounters> counters =
                                      std::make_shared<ExporterCounters>());
  // Stops what still runs, without a wait before the abort.
  ~Cycles();
  Cycles(const Cycles&) = delete;
  Cycles& operator=(const Cycles&) = delete;

  enum class Refusal { kNone, kFull, kStopping };

  // A place held for one cycle while its consumer is built, so that the cap holds for
  // scrapes that connect at the same time. Released unless Start took it.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Cycles;
    explicit Slot(Cycles* owner) : owner_(owner) {}
    Cycles* owner_ = nullptr;
  };

  // A slot, or an empty one with the reason in *why.
  Slot Reserve(Refusal* why) EXCLUDES(mu_);
  // Runs RunConsumeCycle for `consumer` in a thread this object owns. Takes the slot.
  void Start(Slot slot, std::shared_ptr<Consumer> consumer, OutputLog output) EXCLUDES(mu_);

  // Requested when the stop has waited long enough: running executions are to be ended.
  std::stop_token AbortToken() const { return abort_.get_token(); }
  // Requested by Stop: the broker steps that have not finished give up.
  std::stop_token StepsToken() const { return steps_.get_token(); }

  int max_cycles() const { return max_; }
  const std::shared_ptr<ExporterCounters>& counters() const { return counters_; }
  // Cycles running or being set up.
  size_t Running() const EXCLUDES(mu_);

  void BeginStop() EXCLUDES(mu_);
  // See the file comment. `kill_grace` is how long the processors give a child between
  // SIGTERM and SIGKILL.
  void Stop(std::chrono::nanoseconds stop_timeout, std::chrono::nanoseconds kill_grace)
      EXCLUDES(mu_);

 private:
  // One cycle. Its fields are read and written under mu_, also by the cycle's own thread
  // through a pointer (list elements stay put), which the analysis cannot follow.
  struct Entry {
    std::shared_ptr<Consumer> consumer;
    std::thread thread;
    bool done = false;     // the cycle has ended
    bool started = false;  // `thread` has been set
  };

  void Release() EXCLUDES(mu_);
  // Joins the threads of ended cycles and forgets them.
  void Reap() EXCLUDES(mu_);
  // Waits until no cycle runs or `deadline` passes; true when none runs.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

  const int max_;
  const std::shared_ptr<ExporterCounters> counters_;
  std::stop_source stop_;   // the service's stop, seen by every cycle runner
  std::stop_source abort_;  // the end of the wait for running executions
  std::stop_source steps_;  // the end of the broker steps still waiting

  mutable Mutex mu_;
  CondVar idle_{&mu_};
  size_t count_ GUARDED_BY(mu_) = 0;  // reserved slots plus running cycles
  bool stopping_ GUARDED_BY(mu_) = false;
  std::list<Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace skelvar::queue
