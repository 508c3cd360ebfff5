// The test-only builder: every value reaches the record as given, whatever the file syntax
// would make of it unquoted, and what the reader refuses is refused here too.
#include "consumer_config/test_config_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skelvar::consumer_config {
namespace {

// Each value must come back from QueueName unchanged, because the builder places values directly
// instead of writing them as file text.
TEST(TestConfigBuilderTest, ValuesArriveAsGiven) {
  // Each of these would be cut, trimmed or refused written bare after "=".
  const std::vector<std::string> values = {"a;b",
                                           "a#b",
                                           "  padded  ",
                                           "quote\"inside",
                                           "back\\slash",
                                           "line\nfeed",
                                           "tab\there",
                                           "",
                                           "amqp://u:p@h1/ amqp://u:p@h2/"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    auto config = TestConfigBuilder().Set("RabbitMq.Queue", value).Build();
    ASSERT_TRUE(config.ok()) << config.error().text();
    EXPECT_EQ((*config)->QueueName(), value);
  }
}

TEST(TestConfigBuilderTest, LaterValuesWinAndRoutingKeysAdd) {
  // A repeated scalar key takes the last value: 5 then 7 gives 7. routingkey accumulates instead,
  // and its "<empty>" entry is returned by RoutingKeys as an empty key, giving {"a", ""}.
  auto config = TestConfigBuilder()
                    .Set("prefetch.count", "5")
                    .Set("queuesettings.routingkey", "a")
                    .Set("prefetch.count", "7")
                    .Set("queuesettings.routingkey", "<empty>")
                    .Build();
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_EQ((*config)->PrefetchCount(), 7);
  EXPECT_EQ((*config)->RoutingKeys(), (std::vector<std::string>{"a", ""}));
  // Nothing set: the built-in defaults.
  auto defaults = TestConfigBuilder().Build();
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ((*defaults)->PrefetchCount(), 3);
  EXPECT_TRUE((*defaults)->QueueIsDurable());
}

TEST(TestConfigBuilderTest, RefusesWhatTheReaderRefuses) {
  struct Case {
    std::string key, value, want;
  };
  // The messages name the section and the variable in lower case. An unknown variable is refused
  // with a warning text rather than skipped.
  for (const Case& c : std::vector<Case>{
           {"prefetch.count", "many",
            "failed to parse \"many\" as int: expected integer at section \"prefetch\", "
            "variable \"count\""},
           {"queuesettings.queuetype", "stream",
            "failed to parse queue type `stream`: want classic or quorum at section "
            "\"queuesettings\", variable \"queuetype\""},
           {"rabbitmq.nosuch", "1",
            "warning:\ncan't store data at section \"rabbitmq\", variable \"nosuch\"\n"},
       }) {
    SCOPED_TRACE(c.key);
    auto config = TestConfigBuilder().Set(c.key, c.value).Build();
    // ASSERT stops the case here, so error() is only read from a failed build.
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().text(), c.want);
  }
}

}  // namespace
}  // namespace skelvar::consumer_config
