/*
 * Checks Handoff<T>, a channel between threads with a fixed buffer capacity, where capacity 0
 * means a send completes only when a receiver takes the value. The tests cover order and fullness
 * with blocking, non-blocking and timed calls, rendezvous in both directions, Close waking every
 * blocked caller while buffered values are still delivered, move-only values, and many-thread runs
 * that check delivery counts and order.
 */
#include "common/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace skelvar {
namespace {

using namespace std::chrono_literals;

// Spins (bounded) until `done` holds; the bound only keeps a broken build from hanging.
template <typename Pred>
bool Eventually(Pred done) {
  // 5000 tries of 1 ms allow about five seconds; the check after the loop catches a predicate that
  // turned true during the final sleep.
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(Handoff, BufferedKeepsOrderAndCapacity) {
  // Capacity 2: two values fit, a third TrySend is refused, and each receive frees one slot, so 4
  // then fits behind 2.
  Handoff<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_TRUE(ch.TrySend(4));
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.ReceiveFor(1ms), 4);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  EXPECT_EQ(ch.ReceiveFor(1ms), std::nullopt);
  EXPECT_FALSE(ch.Closed());
}

TEST(Handoff, BlockedSenderProceedsWhenRoomIsMade) {
  Handoff<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(2));
    sent = true;
  });
  // Gives the sender time to block; this shows only that Send had not returned within 20 ms.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent) << "Send returned while the only slot was taken";
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Handoff, RendezvousSenderWaitsUntilTaken) {
  Handoff<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1)) << "no receiver is waiting";
  EXPECT_EQ(ch.TryReceive(), std::nullopt) << "a failed TrySend must leave nothing behind";

  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent) << "Send returned with nobody receiving";
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Handoff, RendezvousTrySendReachesAWaitingReceiver) {
  Handoff<int> ch(0);
  std::optional<int> got;
  std::jthread receiver([&] { got = ch.Receive(); });
  // Succeeds only once the receiver is blocked in Receive.
  ASSERT_TRUE(Eventually([&] { return ch.TrySend(5); }));
  receiver.join();
  EXPECT_EQ(got, 5);
  // The one receiver has returned, so no receiver waits and a rendezvous TrySend fails again.
  EXPECT_FALSE(ch.TrySend(6)) << "the receiver is gone";
}

// Four kinds of blocked caller, three of each, on three channels: receivers with nothing to take,
// timed receivers with an hour left, rendezvous senders with no receiver, and senders to a full
// buffer; each must return once its channel closes, 12 in all.
TEST(Handoff, CloseWakesBlockedCallersAndIsIdempotent) {
  Handoff<int> no_sender(0);
  Handoff<int> no_receiver(0);
  Handoff<int> full(1);
  ASSERT_TRUE(full.Send(1));
  std::atomic<int> finished{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      EXPECT_EQ(no_sender.Receive(), std::nullopt);
      ++finished;
    });
    threads.emplace_back([&] {
      EXPECT_EQ(no_sender.ReceiveFor(std::chrono::hours(1)), std::nullopt);
      ++finished;
    });
    threads.emplace_back([&] {
      EXPECT_FALSE(no_receiver.Send(2));
      ++finished;
    });
    threads.emplace_back([&] {
      EXPECT_FALSE(full.Send(3));
      ++finished;
    });
  }
  std::this_thread::sleep_for(20ms);
  for (Handoff<int>* ch : {&no_sender, &no_receiver, &full}) {
    ch->Close();
    // A second Close must change nothing.
    ch->Close();
    EXPECT_TRUE(ch->Closed());
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(finished, 12);

  // What was buffered before the close is still delivered, then the end.
  EXPECT_EQ(full.Receive(), 1);
  EXPECT_EQ(full.Receive(), std::nullopt);
  EXPECT_FALSE(full.Send(4));
  EXPECT_FALSE(full.TrySend(4));
  // The blocked rendezvous senders were told "not sent": their values are withdrawn.
  EXPECT_EQ(no_receiver.TryReceive(), std::nullopt);
  EXPECT_EQ(no_receiver.Receive(), std::nullopt);
}

TEST(Handoff, ReceiveForGetsAValueSentWhileWaiting) {
  Handoff<int> ch(0);
  std::jthread sender([&] { EXPECT_TRUE(ch.Send(9)); });
  EXPECT_EQ(ch.ReceiveFor(std::chrono::seconds(30)), 9);
}

TEST(Handoff, CarriesMoveOnlyValues) {
  Handoff<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.Send(std::make_unique<int>(3)));
  auto got = ch.Receive();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 3);
}

// Many senders and receivers: every value arrives exactly once, each sender's values in
// the order it sent them.
TEST(Handoff, ManyThreadsDeliverEverythingOnceInSenderOrder) {
  constexpr int kSenders = 4;
  constexpr int kReceivers = 3;
  constexpr int kPerSender = 2000;
  // The same traffic runs through rendezvous, a single slot and a small buffer.
  for (size_t capacity : {0, 1, 4}) {
    SCOPED_TRACE(capacity);
    Handoff<std::pair<int, int>> ch(capacity);
    std::vector<std::vector<std::pair<int, int>>> got(kReceivers);
    {
      std::vector<std::jthread> receivers;
      for (int r = 0; r < kReceivers; ++r) {
        receivers.emplace_back([&, r] {
          while (auto v = ch.Receive()) got[r].push_back(*v);
        });
      }
      {
        std::vector<std::jthread> senders;
        for (int s = 0; s < kSenders; ++s) {
          senders.emplace_back([&, s] {
            for (int i = 0; i < kPerSender; ++i) {
              // Mix blocking and non-blocking sends; a refused TrySend falls back.
              if (i % 3 == 0 && ch.TrySend({s, i})) continue;
              ASSERT_TRUE(ch.Send({s, i}));
            }
          });
        }
      }
      // Leaving the senders' block joined every sender, so all values were handed over before
      // Close; the receivers then stop on the nullopt and are joined when the outer block ends.
      ch.Close();
    }
    std::vector<int> next(kSenders, 0);
    std::vector<std::vector<bool>> seen(kSenders, std::vector<bool>(kPerSender, false));
    size_t total = 0;
    for (const auto& values : got) {
      // Order is checked within one receiver's list only, since one sender's values split across
      // receivers have no order between lists.
      std::vector<int> last(kSenders, -1);
      for (auto [s, i] : values) {
        ASSERT_FALSE(seen[s][i]) << "duplicate " << s << "/" << i;
        seen[s][i] = true;
        // One receiver sees one sender's values in increasing order.
        ASSERT_GT(i, last[s]);
        last[s] = i;
        ++total;
      }
    }
    // With no duplicates seen, this total proves every value arrived exactly once.
    EXPECT_EQ(total, size_t{kSenders * kPerSender});
  }
}

// Close while senders and receivers are busy: a send reported as done was delivered, and
// a send reported as failed was not.
TEST(Handoff, CloseUnderLoadNeverLosesOrInventsValues) {
  for (size_t capacity : {0, 1, 3}) {
    SCOPED_TRACE(capacity);
    Handoff<int> ch(capacity);
    std::atomic<int> sent{0};
    std::atomic<int> received{0};
    {
      std::vector<std::jthread> threads;
      // Even senders use Send and odd ones TrySend; a sender stops only on a failure seen with the
      // channel closed, since TrySend also fails while nobody is ready.
      for (int s = 0; s < 6; ++s) {
        threads.emplace_back([&, s] {
          for (int i = 0;; ++i) {
            bool ok = (s % 2 == 0) ? ch.Send(i) : ch.TrySend(i);
            if (ok) ++sent;
            if (!ok && ch.Closed()) return;
          }
        });
      }
      for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&, r] {
          for (;;) {
            auto v = (r % 2 == 0) ? ch.Receive() : ch.ReceiveFor(100us);
            if (v) {
              ++received;
            } else if (ch.Closed()) {
              // Closed: what is still buffered is drained by the final loop below.
              return;
            }
          }
        });
      }
      // Closing after 3000 receipts makes the close land while traffic is flowing.
      ASSERT_TRUE(Eventually([&] { return received.load() >= 3000; }));
      ch.Close();
    }
    while (ch.TryReceive()) ++received;
    // Values still buffered at close were counted by the drain above, so every successful send
    // must match one receive.
    EXPECT_EQ(sent.load(), received.load());
  }
}

}  // namespace
}  // namespace skelvar
