// The cycle runner: how a consume cycle ends, against the real broker: every row of the
// cycle's end states, SIGTERM through the signal hub, and the scrape's stop request.
#include <csignal>
#include <future>
#include <thread>

#include "broker_support.h"
#include "common/signal_hub.h"
#include "queue/amqp/reply_codes.h"

namespace skelvar::queue::testing {
namespace {

using std::chrono::seconds;

class CycleTest : public BrokerTest {
 protected:
  std::future<Error> Run(std::shared_ptr<Consumer> consumer, OutputLog output = {}) {
    return std::async(std::launch::async,
                      [consumer, output] { return RunConsumeCycle(consumer, output); });
  }

  // Waits until the cycle has logged its registration.
  bool WaitRegistered(const LogCapture& logs) {
    for (int i = 0; i < 400; ++i) {
      if (logs.Has("Succeeded registering consumer. Waiting for messages...")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  static bool WaitForLog(const LogCapture& logs, const std::string& line) {
    for (int i = 0; i < 400; ++i) {
      if (logs.Has(line)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Waits until the broker takes connections again (after start_app).
  bool WaitForBroker() {
    for (int i = 0; i < 300; ++i) {
      if (broker_->MessageCount(Name("probe")).ok() || broker_->DeclareQueue(Name("probe")).ok()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static Error Get(std::future<Error>& f) {
    EXPECT_EQ(f.wait_for(seconds(30)), std::future_status::ready) << "the cycle did not end";
    return f.get();
  }
};

TEST_F(CycleTest, EmptyQueueThenCloseFromThisSideEndsWithoutError) {
  LogCapture logs;
  auto consumer = MakeConsumer(Name(), std::make_shared<FakeProcessor>());
  ASSERT_NE(consumer, nullptr);
  auto result = Run(consumer);
  ASSERT_TRUE(WaitRegistered(logs)) << logs.All();
  EXPECT_TRUE(logs.Has("Registering consumer..."));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(consumer->Close());
  EXPECT_FALSE(Get(result));
}

TEST_F(CycleTest, CloseBeforeRegistrationFailsTheRegistration) {
  auto consumer = MakeConsumer(Name(), std::make_shared<FakeProcessor>());
  ASSERT_NE(consumer, nullptr);
  ASSERT_FALSE(consumer->Close());
  Error err = RunConsumeCycle(consumer, {});
  EXPECT_EQ(err.text(),
            "failed to register a consumer: Exception (504) Reason: \"channel/connection is not "
            "open\"");
}

TEST_F(CycleTest, MissingQueueWithNoDeclareFailsTheRegistration) {
  std::string queue = Name();
  auto consumer = MakeConsumer(queue, std::make_shared<FakeProcessor>(), [](TestConfigBuilder& c) {
    c.Set("queuesettings.nodeclare", "true");
  });
  ASSERT_NE(consumer, nullptr);
  Error err = RunConsumeCycle(consumer, {});
  EXPECT_EQ(err.text(),
            "failed to register a consumer: Exception (404) Reason: \"NOT_FOUND - no "
            "queue '" +
                queue + "' in vhost '/'\"");
  EXPECT_TRUE(consumer->Connection()->IsClosed());  // released by the cycle
}

TEST_F(CycleTest, ForcedCloseByTheBrokerMapsToConnectionClosed) {
  LogCapture logs;
  auto consumer = MakeConsumer(Name(), std::make_shared<FakeProcessor>());
  ASSERT_NE(consumer, nullptr);
  auto result = Run(consumer);
  ASSERT_TRUE(WaitRegistered(logs));
  ASSERT_FALSE(broker_->CloseAllConnections("maintenance window"));
  EXPECT_EQ(Get(result).text(), "connection closed: CONNECTION_FORCED - maintenance window");
}

TEST_F(CycleTest, QueueDeletedUnderTheConsumerEndsTheStreamWithoutError) {
  std::string queue = Name();
  LogCapture logs;
  auto processor = std::make_shared<FakeProcessor>();
  auto consumer = MakeConsumer(queue, processor);
  ASSERT_NE(consumer, nullptr);
  Publish(queue, 2);
  auto result = Run(consumer);
  ASSERT_TRUE(processor->WaitForEntered(2));
  ASSERT_FALSE(broker_->DeleteQueue(queue));
  EXPECT_FALSE(Get(result));
  EXPECT_EQ(processor->seen().size(), 2u);
}

TEST_F(CycleTest, ChannelErrorComesBackUnchanged) {
  std::string queue = Name();
  auto processor = std::make_shared<FakeProcessor>();
  // Settling the same delivery twice is a channel error at the broker (406).
  processor->handler = [](Delivery& d) {
    d.Ack();
    return Error();
  };
  auto consumer = MakeConsumer(queue, processor);
  ASSERT_NE(consumer, nullptr);
  Publish(queue, 1);
  auto result = Run(consumer);
  Error err = Get(result);
  EXPECT_EQ(err.text(), "Exception (406) Reason: \"PRECONDITION_FAILED - unknown delivery tag 1\"");
  EXPECT_EQ(err.kind(), ErrorKind::kAmqpClosed);
}

TEST_F(CycleTest, LoopErrorsEndTheCycleOrAreLogged) {
  std::string queue = Name();
  LogCapture logs;
  auto processor = std::make_shared<FakeProcessor>();
  int calls = 0;
  processor->handler = [&calls](Delivery& d) {
    ++calls;
    if (calls == 1) return Error::New("cannot build the command", ErrorKind::kCreateCommand);
    d.Nack(true);
    return Error::New("exit code 9 is not in the table", ErrorKind::kAcknowledgment);
  };
  auto consumer = MakeConsumer(queue, processor);
  ASSERT_NE(consumer, nullptr);
  Publish(queue, 3);
  auto result = Run(consumer);
  Error err = Get(result);
  EXPECT_EQ(err.text(), "connection closed: exit code 9 is not in the table");
  EXPECT_EQ(calls, 2);  // the command error did not stop the loop; the policy error did
  EXPECT_TRUE(logs.Has("cannot build the command"));
  // The first was never settled, the second requeued, the third never processed.
  EXPECT_TRUE(WaitForReady(queue, 3));
}

TEST_F(CycleTest, SigtermWhileIdleCancelsAndEndsWithoutError) {
  LogCapture logs;
  auto consumer = MakeConsumer(Name(), std::make_shared<FakeProcessor>());
  ASSERT_NE(consumer, nullptr);
  Mutex mu;
  std::vector<std::string> output;
  auto result = Run(consumer, [&](const std::string& line) {
    MutexLock lock(&mu);
    output.push_back(line);
  });
  ASSERT_TRUE(WaitRegistered(logs));
  SignalHub::Instance().Dispatch(SIGTERM);
  EXPECT_FALSE(Get(result));
  EXPECT_TRUE(consumer->canceled());
  EXPECT_TRUE(logs.Has("Cancel consumption of messages."));
  MutexLock lock(&mu);
  EXPECT_EQ(output, std::vector<std::string>{"Cancel consumption of messages."});
}

TEST_F(CycleTest, SigtermWhileProcessingFinishesTheRunningMessageAndRequeuesTheRest) {
  std::string queue = Name();
  LogCapture logs;
  auto processor = std::make_shared<FakeProcessor>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  processor->handler = [released](Delivery&) {
    released.wait();
    return Error();
  };
  auto consumer = MakeConsumer(queue, processor);
  ASSERT_NE(consumer, nullptr);
  Publish(queue, 3);
  auto result = Run(consumer);
  ASSERT_TRUE(processor->WaitForEntered(1));
  ASSERT_TRUE(WaitForReady(queue, 0));  // all three are with the client
  SignalHub::Instance().Dispatch(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release.set_value();
  EXPECT_FALSE(Get(result));
  ASSERT_EQ(processor->seen().size(), 1u);
  EXPECT_FALSE(processor->seen()[0].settle_error);
  ASSERT_TRUE(WaitForReady(queue, 2));

  // The next cycle gets the two others back, marked redelivered.
  auto next = std::make_shared<FakeProcessor>();
  auto consumer2 = MakeConsumer(queue, next);
  ASSERT_NE(consumer2, nullptr);
  auto result2 = Run(consumer2);
  ASSERT_TRUE(next->WaitForEntered(2));
  consumer2->RequestStop();
  EXPECT_FALSE(Get(result2));
  for (const Seen& s : next->seen()) EXPECT_TRUE(s.info.Redelivered);
  EXPECT_TRUE(WaitForReady(queue, 0));
}

TEST_F(CycleTest, StopRequestProcessesWhatArrivedAndClosesTheConnection) {
  std::string queue = Name();
  auto processor = std::make_shared<FakeProcessor>();
  auto consumer = MakeConsumer(queue, processor);
  ASSERT_NE(consumer, nullptr);
  Publish(queue, 5);
  auto result = Run(consumer);
  consumer->RequestStop();  // before the broker has even confirmed the registration
  EXPECT_FALSE(Get(result));
  EXPECT_TRUE(consumer->Connection()->IsClosed());
  EXPECT_FALSE(consumer->canceled());
  auto seen = processor->seen();
  for (const Seen& s : seen) {
    EXPECT_FALSE(s.settle_error) << s.settle_error.text();
    EXPECT_FALSE(s.info.Redelivered);
  }
  // Whatever was received was processed and acknowledged; the rest waits in the queue.
  EXPECT_TRUE(WaitForReady(queue, 5 - static_cast<uint32_t>(seen.size())));
}

// A processor that holds its first message until released, as a long execution does.
struct HeldProcessor {
  std::shared_ptr<FakeProcessor> processor = std::make_shared<FakeProcessor>();
  std::promise<void> release;
  HeldProcessor() {
    std::shared_future<void> released = release.get_future().share();
    processor->handler = [released](Delivery&) {
      released.wait();
      return Error();
    };
  }
};

// Once the connection is lost, what the client still buffered is not run: the broker has
// requeued it, and running it would only run it twice. The execution under way finishes.
TEST_F(CycleTest, LostConnectionStartsNoBufferedDelivery) {
  const struct {
    const char* name;
    std::function<Error(RabbitMq&)> fault;
    std::function<Error(RabbitMq&)> repair;
    std::string result;
  } faults[] = {
      {"forced close", [](RabbitMq& b) { return b.CloseAllConnections("fault test"); }, nullptr,
       "connection closed: CONNECTION_FORCED - fault test"},
      {"broker stop", [](RabbitMq& b) { return b.Ctl({"stop_app"}).error(); },
       [](RabbitMq& b) { return b.Ctl({"start_app"}).error(); }, ""},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    std::string queue = Name(f.name[0] == 'f' ? "close" : "stop");
    LogCapture logs;
    HeldProcessor held;
    auto consumer = MakeConsumer(queue, held.processor);
    ASSERT_NE(consumer, nullptr);
    Publish(queue, 3);
    auto result = Run(consumer);
    ASSERT_TRUE(held.processor->WaitForEntered(1));
    ASSERT_TRUE(WaitForReady(queue, 0));  // all three are with the client
    ASSERT_FALSE(f.fault(*broker_));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held.release.set_value();
    Error err = Get(result);
    if (!f.result.empty()) {
      EXPECT_EQ(err.text(), f.result);
    }
    EXPECT_TRUE(err);
    EXPECT_EQ(held.processor->seen().size(), 1u);
    // The running one could not be settled, and that was logged.
    EXPECT_TRUE(held.processor->seen()[0].settle_error);
    EXPECT_TRUE(logs.Has("failed to settle message with delivery tag 1")) << logs.All();
    if (f.repair) {
      ASSERT_FALSE(f.repair(*broker_));
      ASSERT_TRUE(WaitForBroker());
    } else {
      EXPECT_TRUE(WaitForReady(queue, 3));
    }
  }
}

// A stop reaches a cycle whatever it is doing, also one that was already asked to end and
// is working through what it received: the running message finishes and is settled, and
// nothing else starts.
TEST_F(CycleTest, StopDuringTheDrainOfAStopRequestStartsNothingMore) {
  for (bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "service stop");
    std::string queue = Name(by_signal ? "signal" : "service");
    LogCapture logs;
    HeldProcessor held;
    auto consumer = MakeConsumer(queue, held.processor);
    ASSERT_NE(consumer, nullptr);
    Publish(queue, 3);
    std::stop_source service;
    auto result = std::async(std::launch::async, [consumer, token = service.get_token()] {
      return RunConsumeCycle(consumer, {}, token);
    });
    consumer->RequestStop();
    ASSERT_TRUE(held.processor->WaitForEntered(1));
    ASSERT_TRUE(WaitForReady(queue, 0));
    if (by_signal) {
      SignalHub::Instance().Dispatch(SIGTERM);
    } else {
      service.request_stop();
    }
    ASSERT_TRUE(WaitForLog(logs, "Cancel consumption of messages."));
    held.release.set_value();
    EXPECT_FALSE(Get(result));
    ASSERT_EQ(held.processor->seen().size(), 1u);
    EXPECT_FALSE(held.processor->seen()[0].settle_error);
    EXPECT_TRUE(WaitForReady(queue, 2));
  }
}

TEST(CheckConsumeErrorTest, MapsOnlyForcedClosesAndAcknowledgmentErrors) {
  Error forced = amqp::AmqpException(amqp::kConnectionForced, "CONNECTION_FORCED - bye");
  Error ack = Error::New("exit code 3 has no policy", ErrorKind::kAcknowledgment);
  Error not_found = amqp::AmqpException(amqp::kNotFound, "NOT_FOUND - no queue 'q' in vhost '/'");
  const struct {
    const char* name;
    Error in;
    std::string out;
  } cases[] = {
      {"none", Error(), ""},
      {"forced", forced, "connection closed: CONNECTION_FORCED - bye"},
      {"acknowledgment", ack, "connection closed: exit code 3 has no policy"},
      {"other close", not_found, not_found.text()},
      // Only the error itself is looked at, not what it wraps.
      {"wrapped forced", Error::Wrap("cycle: " + forced.text(), forced), "cycle: " + forced.text()},
      {"wrapped acknowledgment", Error::Wrap("x: " + ack.text(), ack), "x: " + ack.text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error out = checkConsumeError(c.in);
    EXPECT_EQ(out.text(), c.out);
    EXPECT_EQ(static_cast<bool>(out), !c.out.empty());
  }
}

}  // namespace
}  // namespace skelvar::queue::testing
