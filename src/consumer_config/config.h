// The consumer configuration: an INI file in git-config syntax that says how to reach the
// broker, which queue and exchange to declare, the prefetch window, the acknowledgement
// settings and the command output logs. It is read afresh for every consume cycle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace skelvar::shell {
struct SkelvarConfig;
}  // namespace skelvar::shell

namespace skelvar::consumer_config {

// Stands for an empty string where an empty value would mean "not set" (exchange name,
// dead-letter exchange and routing key, each routing key). The record keeps it as written;
// the accessors turn it into "".
inline constexpr std::string_view kEmptyPlaceholder = "<empty>";

// The values `QueueSettings.QueueType` accepts (in any letter case; stored in lower case).
inline constexpr std::string_view kClassicQueue = "classic";
inline constexpr std::string_view kQuorumQueue = "quorum";

// The fields keep the spelling of the keys they are read from.
// NOLINTBEGIN(readability-identifier-naming)
struct RabbitMqSection {
  std::string AmqpUrl;
  std::string Host;
  std::string Username;
  std::string Password;
  std::string Port;
  std::string Vhost;
  std::string Queue;
  bool Compression = false;
  int64_t Onfailure = 0;
  bool Stricfailure = false;
};

struct PrefetchSection {
  int64_t Count = 0;
  bool Global = false;
};

struct QueueSettingsSection {
  std::vector<std::string> Routingkey;
  int64_t MessageTTL = 0;
  std::string DeadLetterExchange;
  std::string DeadLetterRoutingKey;
  int64_t Priority = 0;
  bool Nodeclare = false;
  bool Durable = true;
  bool Exclusive = false;
  bool AutoDelete = false;
  bool NoWait = false;
  std::string QueueType;  // "", kClassicQueue or kQuorumQueue; the reader refuses others
  int64_t DeliveryLimit = 0;
};

struct ExchangeSection {
  std::string Name;
  bool Autodelete = false;
  std::string Type;
  bool Durable = false;
};

struct LogsSection {
  std::string Error;
  std::string Info;
  bool NoDateTime = false;
  bool Verbose = false;
};
// NOLINTEND(readability-identifier-naming)

class ConfigLoader;
struct ConfigTestPeer;

// The consumer configuration record. A default-constructed Config holds the built-in
// defaults (everything zero or empty except QueueSettings.Durable, which is true). Only the
// reader (config.cpp) and the scrape's overlay of the collector settings
// (scrape_configuration.h) write it, before anyone else sees it; every other layer reads it
// through the accessors, so a record may be read from several threads.
class Config {
 public:
  // The configured URI, or one composed from host, port, vhost, user name and password.
  // Either may be a blank-separated list (ascii::SplitBlanks): a list of hosts composes
  // one URI per host with the same port, credentials and virtual host, joined by blanks.
  // An `AmqpUrl` of blanks only counts as empty. The record holds nothing else that
  // changes the result, so every call gives the same text.
  // It may carry the password: never log it as it stands.
  std::string AmqpUrl() const;
  std::string QueueName() const;
  bool MustDeclareQueue() const;
  bool HasExchange() const;
  std::string ExchangeName() const;
  // "direct" only when the whole exchange section is unset; otherwise Exchange.Type as
  // written, possibly empty.
  std::string ExchangeType() const;
  bool ExchangeIsDurable() const;
  bool ExchangeIsAutoDelete() const;
  // 3 when the file says 0 (or nothing); a negative count is passed on as it is.
  int64_t PrefetchCount() const;
  bool PrefetchIsGlobal() const;
  bool HasMessageTTL() const;
  // Low 32 bits of the configured value.
  int32_t MessageTTL() const;
  // Never empty: no key configured gives one empty key.
  std::vector<std::string> RoutingKeys() const;
  bool HasDeadLetterExchange() const;
  std::string DeadLetterExchange() const;
  bool HasDeadLetterRouting() const;
  std::string DeadLetterRoutingKey() const;
  bool HasPriority() const;
  // Low 32 bits of the configured value.
  int32_t Priority() const;
  bool IsVerbose() const;
  bool WithDateTime() const;
  bool QueueIsDurable() const;
  bool QueueIsExclusive() const;
  bool QueueIsAutoDelete() const;
  bool QueueIsNoWait() const;
  // True when the file names a queue type; absent or empty keeps the broker's default
  // (a classic queue) and sends no `x-queue-type`.
  bool HasQueueType() const;
  // kClassicQueue, kQuorumQueue, or "" when none is set.
  std::string QueueType() const;
  bool HasDeliveryLimit() const;
  // Low 32 bits of the configured value.
  int32_t DeliveryLimit() const;
  // "ctag-<argv[0]>-<pid>@<host name or unknown>", computed on every call.
  std::string ConsumerTag() const;
  // The message goes to the command compressed (`RabbitMq.Compression`).
  bool Compression() const;
  // Strict acknowledgement: the exit code alone settles each message.
  bool Stricfailure() const;
  // What a failed command does to its message when not strict, as configured.
  int64_t Onfailure() const;
  // The command output logs' paths; empty: the process's standard error or output.
  std::string ErrorLogPath() const;
  std::string InfoLogPath() const;

 private:
  friend class ConfigLoader;
  friend Result<std::shared_ptr<Config>> LoadConfiguration(const shell::SkelvarConfig* settings);
  // Test-only: tests/consumer_config read and change the record as the file filled it.
  friend struct ConfigTestPeer;

  RabbitMqSection RabbitMq;
  PrefetchSection Prefetch;
  QueueSettingsSection QueueSettings;
  ExchangeSection Exchange;
  LogsSection Logs;
};

// Reads the file at `path` (relative paths are taken from the working directory; a leading
// UTF-8 byte-order mark is skipped). Errors, and no record:
//  - the file cannot be opened or read: the system's text ("open /x/c.conf: no such file
//    or directory");
//  - a syntax error: "<file>:<line>:<column>: <message>", reading stops at the first one;
//  - a bad value: "<reason> at section \"<s>\", variable \"<v>\"";
//  - unknown sections, subsections or variables do not stop the reading but fail the load
//    afterwards: the error text is "warning:\n" (one entry) or "warnings:\n" (several)
//    followed by one "can't store data at section ...\n" line per entry. The warnings
//    travel only in that text; there is no record to go with them.
Result<std::shared_ptr<Config>> LoadAndParse(const std::string& path);

// Same as LoadAndParse on the text itself (no byte-order mark skipping); positions are
// "<line>:<column>". An empty text gives the defaults.
Result<std::shared_ptr<Config>> CreateFromString(std::string_view text);

}  // namespace skelvar::consumer_config
