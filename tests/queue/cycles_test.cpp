// The service's registry of consume cycles against the real broker.
#include "queue/cycles.h"

#include <chrono>
#include <thread>

#include "broker_support.h"

namespace skelvar::queue::testing {
namespace {

using std::chrono::seconds;

class CyclesTest : public BrokerTest {};

// The service's registry of cycles: the cap, the refusal once stopping, and the stop's
// two outcomes: a running execution that ends in time is settled by the processor; one
// that does not is aborted after stop_timeout and its message goes back to the queue.
TEST_F(CyclesTest, CyclesCapStopAndAbort) {
  for (bool ends_in_time : {true, false}) {
    SCOPED_TRACE(ends_in_time ? "ends in time" : "aborted");
    std::string queue = Name(ends_in_time ? "intime" : "abort");
    Cycles cycles(1);
    Cycles::Refusal why;
    Cycles::Slot slot = cycles.Reserve(&why);
    ASSERT_TRUE(slot);
    EXPECT_FALSE(cycles.Reserve(&why));
    EXPECT_EQ(why, Cycles::Refusal::kFull);

    auto processor = std::make_shared<FakeProcessor>();
    std::stop_token abort = cycles.AbortToken();
    processor->handler = [abort, ends_in_time](Delivery& d) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
      while (ends_in_time ? std::chrono::steady_clock::now() < until : !abort.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (ends_in_time) return Error();
      (void)d.Nack(true);  // what the processor does with an aborted execution
      return Error::New("execution aborted");
    };
    auto consumer = MakeConsumer(queue, processor);
    ASSERT_NE(consumer, nullptr);
    Publish(queue, 2);
    cycles.Start(std::move(slot), consumer, {});
    consumer->RequestStop();
    ASSERT_TRUE(processor->WaitForEntered(1));
    EXPECT_EQ(cycles.Running(), 1u);

    cycles.Stop(ends_in_time ? seconds(30) : std::chrono::milliseconds(200),
                std::chrono::milliseconds(100));
    EXPECT_EQ(cycles.Running(), 0u);
    EXPECT_EQ(abort.stop_requested(), !ends_in_time);
    EXPECT_FALSE(cycles.Reserve(&why));
    EXPECT_EQ(why, Cycles::Refusal::kStopping);
    ASSERT_EQ(processor->seen().size(), 1u);
    if (ends_in_time) {
      EXPECT_FALSE(processor->seen()[0].settle_error);
    }
    EXPECT_TRUE(consumer->Connection()->IsClosed());
    EXPECT_TRUE(WaitForReady(queue, ends_in_time ? 1 : 2));
  }
}

}  // namespace
}  // namespace skelvar::queue::testing
