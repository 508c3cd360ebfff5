/*
 * Tables of how the Default and Strict acknowledgement policies settle a delivery for each exit
 * code, read from FakeDelivery's record of the calls it received. Ack returns an empty Error
 * except when Strict meets a code outside its table.
 */
#include "processing/acknowledger.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace skelvar::processing {
namespace {

using skelvar::testing::FakeDelivery;

struct Case {
  int64_t on_failure;
  int exit_code;
  std::string call;
};

// Exit 0 always acks. For any other code, on_failure alone picks the call: 3 to 6 map to
// Reject(false), Reject(true), Nack(false) and Nack(true), and any other value gives Nack(true).
// The last row, 2^32 + 3, gives Nack(true) rather than Reject(false), so the 64-bit setting is not
// cut down to 3.
TEST(DefaultPolicyTest, EveryRow) {
  const Case cases[] = {
      {0, 0, "Ack"},
      {3, 0, "Ack"},
      {6, 0, "Ack"},
      {3, 1, "Reject(false)"},
      {4, 1, "Reject(true)"},
      {5, 1, "Nack(false)"},
      {6, 1, "Nack(true)"},
      {0, 1, "Nack(true)"},
      {1, 2, "Nack(true)"},
      {2, 3, "Nack(true)"},
      {-1, 4, "Nack(true)"},
      {7, 255, "Nack(true)"},
      {100, 5, "Nack(true)"},
      {5, -1, "Nack(false)"},
      {3, -1, "Reject(false)"},
      {4, 255, "Reject(true)"},
      {(int64_t{1} << 32) + 3, 1, "Nack(true)"},
  };
  for (const auto& c : cases) {
    FakeDelivery d;
    Default policy(c.on_failure);
    EXPECT_FALSE(policy.Ack(d, c.exit_code)) << c.on_failure << "/" << c.exit_code;
    EXPECT_EQ(d.calls, std::vector<std::string>{c.call}) << c.on_failure << "/" << c.exit_code;
  }
}

// Strict maps the exit code itself onto the same five calls. Any other code nacks with requeue and
// returns "unexpected exit code N".
TEST(StrictPolicyTest, EveryRow) {
  const std::pair<int, std::string> known[] = {
      {0, "Ack"}, {3, "Reject(false)"}, {4, "Reject(true)"}, {5, "Nack(false)"}, {6, "Nack(true)"}};
  for (const auto& [code, call] : known) {
    FakeDelivery d;
    EXPECT_FALSE(Strict().Ack(d, code)) << code;
    EXPECT_EQ(d.calls, std::vector<std::string>{call}) << code;
  }
  for (int code : {1, 2, 7, 42, 255, -1}) {
    FakeDelivery d;
    Error err = Strict().Ack(d, code);
    EXPECT_EQ(err.text(), "unexpected exit code " + std::to_string(code));
    EXPECT_EQ(d.calls, std::vector<std::string>{"Nack(true)"}) << code;
  }
}

// Both policies settle the same delivery, hence two recorded calls. The settlement error is
// swallowed in every case, and Ack still returns no error.
TEST(PoliciesTest, SettlementFailuresAreNotReported) {
  for (int code : {0, 3, 6}) {
    FakeDelivery d;
    d.settle_error = Error::New("channel/connection is not open", ErrorKind::kChannelClosed);
    EXPECT_FALSE(Default(3).Ack(d, code)) << code;
    EXPECT_FALSE(Strict().Ack(d, code)) << code;
    EXPECT_EQ(d.calls.size(), 2u);
  }
}

}  // namespace
}  // namespace skelvar::processing
