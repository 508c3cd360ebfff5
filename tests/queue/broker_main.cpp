// The broker tests' main: signals are blocked before any thread exists (as in the
// service), the signal hub is started, and the test broker is stopped at the end.
#include <gtest/gtest.h>

#include "common/signal_hub.h"
#include "support/rabbitmq.h"

namespace {

class StopBroker : public ::testing::Environment {
 public:
  void TearDown() override { skelvar::testing::RabbitMq::StopIfStarted(); }
};

}  // namespace

int main(int argc, char** argv) {
  skelvar::SignalHub::BlockSignals();
  ::testing::InitGoogleTest(&argc, argv);
  // A SIGTERM that a test raises while no cycle watches must not end the binary.
  skelvar::SignalHub::Instance().SetUnhandled(skelvar::SignalHub::Unhandled::kIgnore);
  ::testing::AddGlobalTestEnvironment(new StopBroker);
  return RUN_ALL_TESTS();
}
