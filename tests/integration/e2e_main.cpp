// The end-to-end tests' main: the test broker is stopped once every test has run.
#include <gtest/gtest.h>

#include "support/rabbitmq.h"

namespace {

class StopBroker : public ::testing::Environment {
 public:
  void TearDown() override { skelvar::testing::RabbitMq::StopIfStarted(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new StopBroker);
  return RUN_ALL_TESTS();
}
