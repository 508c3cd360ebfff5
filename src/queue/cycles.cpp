#include "queue/cycles.h"

#include "common/deadline.h"
#include "logging/logger.h"

namespace skelvar::queue {

namespace {

using Clock = std::chrono::steady_clock;

// After the abort: how long the cycles get, beyond the children's kill grace, to settle
// and close before their connections are abandoned.
constexpr std::chrono::seconds kAfterAbort{2};

}  // namespace

Cycles::Slot::~Slot() {
  if (owner_ != nullptr) owner_->Release();
}

Cycles::Cycles(int max_cycles, std::shared_ptr<ExporterCounters> counters)
    : max_(max_cycles), counters_(std::move(counters)) {}

Cycles::~Cycles() { Stop(std::chrono::nanoseconds(0), std::chrono::seconds(5)); }

Cycles::Slot Cycles::Reserve(Refusal* why) {
  Reap();
  MutexLock lock(&mu_);
  if (stopping_) {
    *why = Refusal::kStopping;
    return Slot();
  }
  if (max_ > 0 && count_ >= static_cast<size_t>(max_)) {
    *why = Refusal::kFull;
    counters_->CycleRefused();
    return Slot();
  }
  ++count_;
  counters_->CycleStarted();
  *why = Refusal::kNone;
  return Slot(this);
}

void Cycles::Release() {
  {
    MutexLock lock(&mu_);
    --count_;
  }
  counters_->CycleEnded();
  idle_.SignalAll();
}

size_t Cycles::Running() const {
  MutexLock lock(&mu_);
  return count_;
}

void Cycles::Start(Slot slot, std::shared_ptr<Consumer> consumer, OutputLog output) {
  std::stop_token stop = stop_.get_token();
  bool started = true;
  std::string failure;
  std::shared_ptr<Consumer> dropped;
  {
    // The entry and its thread are registered in one step: the thread cannot mark its
    // entry done, nor Stop take the list away, before the handle is in it.
    MutexLock lock(&mu_);
    entries_.push_back(Entry{consumer, {}, false});
    Entry* entry = &entries_.back();
    auto body = [this, entry, consumer, output = std::move(output), stop]() mutable {
      try {
        RunConsumeCycle(std::move(consumer), std::move(output), stop);
      } catch (const std::exception& e) {
        log::Errorf("consume cycle: unexpected exception: {}", e.what());
      }
      {
        MutexLock lock(&mu_);
        entry->done = true;
        entry->consumer.reset();
        --count_;
      }
      counters_->CycleEnded();
      idle_.SignalAll();
    };
    try {
      entry->thread = std::thread(std::move(body));
    } catch (const std::system_error& e) {
      started = false;
      failure = e.what();
      entry->done = true;
      dropped = std::move(entry->consumer);
    }
    entry->started = true;
  }
  if (!started) {
    // No thread for the cycle: its consumer is dropped (here, outside the lock: that closes
    // its connection), which hands the queue's messages to a later cycle.
    log::Errorf("failed to start the consume cycle: {}", failure);
    return;  // the slot is released by its destructor
  }
  slot.owner_ = nullptr;  // the cycle's thread gives the place back when it ends
}

void Cycles::Reap() {
  std::list<Entry> ended;
  {
    MutexLock lock(&mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      // A done entry whose thread is still being handed over is taken next time.
      auto next = std::next(it);
      if (it->done && it->started) ended.splice(ended.end(), entries_, it);
      it = next;
    }
  }
  for (Entry& e : ended) {
    if (e.thread.joinable()) e.thread.join();
  }
}

bool Cycles::WaitIdle(Clock::time_point deadline) {
  MutexLock lock(&mu_);
  while (count_ != 0) {
    if (!idle_.WaitUntil(deadline)) return count_ == 0;
  }
  return true;
}

void Cycles::BeginStop() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
  }
  stop_.request_stop();
}

void Cycles::Stop(std::chrono::nanoseconds stop_timeout, std::chrono::nanoseconds kill_grace) {
  BeginStop();
  steps_.request_stop();
  // Scrapes still setting a cycle up hold a slot too, but they give up at once now.
  size_t running = 0;
  {
    MutexLock lock(&mu_);
    for (const Entry& e : entries_) running += !e.done;
  }
  if (running > 0 && stop_timeout.count() > 0) {
    log::Infof("Waiting for {} consume cycle(s) to finish their running executions...", running);
  }
  if (!WaitIdle(DeadlineAfter(stop_timeout))) {
    log::Warnf(
        "stop_timeout passed with {} consume cycle(s) still running: terminating "
        "their executions and returning their messages to the queue",
        Running());
    abort_.request_stop();
    if (!WaitIdle(SaturatingAdd(DeadlineAfter(kill_grace), kAfterAbort))) {
      std::vector<std::shared_ptr<Consumer>> stuck;
      {
        MutexLock lock(&mu_);
        for (Entry& e : entries_) {
          if (!e.done && e.consumer && e.consumer->Connection()) stuck.push_back(e.consumer);
        }
      }
      log::Warnf("abandoning the broker connections of {} consume cycle(s) that did not end",
                 stuck.size());
      for (auto& consumer : stuck) consumer->Connection()->Abandon();
    }
  }
  // Everything has been told to end; wait for the threads themselves.
  std::list<Entry> all;
  {
    MutexLock lock(&mu_);
    all.swap(entries_);
  }
  for (Entry& e : all) {
    if (e.thread.joinable()) e.thread.join();
  }
}

}  // namespace skelvar::queue
