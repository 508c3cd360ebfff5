// Feeds arbitrary bytes to the consumer configuration reader and, when they load, asks
// every accessor. Any crash, hang, leak or out-of-bounds read is a finding; the reader
// must refuse bad input with an error instead.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "consumer_config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = skelvar::consumer_config::CreateFromString(text);
  if (!result.ok()) {
    // Every refusal says why.
    if (result.error().text().empty()) __builtin_trap();
    return 0;
  }
  const skelvar::consumer_config::Config& c = **result;
  const std::string first = c.AmqpUrl();
  if (c.AmqpUrl() != first) __builtin_trap();  // reading changes nothing
  if (c.RoutingKeys().empty()) __builtin_trap();
  (void)c.QueueName();
  (void)c.ExchangeName();
  (void)c.ExchangeType();
  (void)c.DeadLetterExchange();
  (void)c.DeadLetterRoutingKey();
  (void)c.PrefetchCount();
  (void)c.MessageTTL();
  (void)c.Priority();
  return 0;
}
