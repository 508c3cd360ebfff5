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

namespace skelvar::queue {

// Stands for an empty string where an empty value would mean "not set" (exchange name,
// dead-letter exchange and routing key, each routing key). The record keeps it as written;
// the accessors turn it into "".
inline constexpr std::string_view kEmptyPlaceholder = "<empty>";

// The values `QueueSettings.QueueType` accepts (in any letter case; stored in lower case).
inline constexpr std::string_view kClassicQueue = "classic";
inline constexpr std::string_view kQuorumQueue = "quorum";

// The words of a broker URL list (`AmqpUrl`, the YAML `url`, the hosts of `Host`): text
// separated by spaces and tabs, which no URL holds raw. Other whitespace stays in the word,
// for the URI parser to refuse. Blanks only, or nothing: an empty list.
std::vector<std::string> SplitBlankList(std::string_view list);

// What the broker layer reads from a consumer configuration.
class ConsumerConfig {
 public:
  virtual ~ConsumerConfig() = default;

  // The configured URI, or one composed from host, port, vhost, user name and password.
  // Either may be a blank-separated list (see SplitBlankList): a list of hosts composes one
  // URI per host with the same port, credentials and virtual host, joined by blanks. An
  // `AmqpUrl` of blanks only counts as empty. Not const: a composed URI is stored back so
  // that later calls return the same text.
  // It may carry the password: never log it as it stands.
  virtual std::string AmqpUrl() = 0;
  virtual std::string QueueName() const = 0;
  virtual bool MustDeclareQueue() const = 0;
  virtual bool HasExchange() const = 0;
  virtual std::string ExchangeName() const = 0;
  virtual std::string ExchangeType() const = 0;
  virtual bool ExchangeIsDurable() const = 0;
  virtual bool ExchangeIsAutoDelete() const = 0;
  // 3 when the file says 0 (or nothing); a negative count is passed on as it is.
  virtual int64_t PrefetchCount() const = 0;
  virtual bool PrefetchIsGlobal() const = 0;
  virtual bool HasMessageTTL() const = 0;
  // Low 32 bits of the configured value.
  virtual int32_t MessageTTL() const = 0;
  // Never empty: no key configured gives one empty key.
  virtual std::vector<std::string> RoutingKeys() const = 0;
  virtual bool HasDeadLetterExchange() const = 0;
  virtual std::string DeadLetterExchange() const = 0;
  virtual bool HasDeadLetterRouting() const = 0;
  virtual std::string DeadLetterRoutingKey() const = 0;
  virtual bool HasPriority() const = 0;
  // Low 32 bits of the configured value.
  virtual int32_t Priority() const = 0;
  virtual bool QueueIsDurable() const = 0;
  virtual bool QueueIsExclusive() const = 0;
  virtual bool QueueIsAutoDelete() const = 0;
  virtual bool QueueIsNoWait() const = 0;
  // True when the file names a queue type; absent or empty keeps the broker's default
  // (a classic queue) and sends no `x-queue-type`.
  virtual bool HasQueueType() const = 0;
  // kClassicQueue, kQuorumQueue, or "" when none is set.
  virtual std::string QueueType() const = 0;
  virtual bool HasDeliveryLimit() const = 0;
  // Low 32 bits of the configured value.
  virtual int32_t DeliveryLimit() const = 0;
  // "ctag-<argv[0]>-<pid>@<host name or unknown>", computed on every call.
  virtual std::string ConsumerTag() const = 0;
};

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

// The consumer configuration record. A default-constructed Config holds the built-in
// defaults (everything zero or empty except QueueSettings.Durable, which is true). The
// fields are public because the scrape cycle overlays values from the YAML settings.
class Config : public ConsumerConfig {
 public:
  RabbitMqSection RabbitMq;
  PrefetchSection Prefetch;
  QueueSettingsSection QueueSettings;
  ExchangeSection Exchange;
  LogsSection Logs;

  std::string AmqpUrl() override;
  std::string QueueName() const override;
  bool MustDeclareQueue() const override;
  bool HasExchange() const override;
  std::string ExchangeName() const override;
  // "direct" only when the whole exchange section is unset; otherwise Exchange.Type as
  // written, possibly empty.
  std::string ExchangeType() const override;
  bool ExchangeIsDurable() const override;
  bool ExchangeIsAutoDelete() const override;
  int64_t PrefetchCount() const override;
  bool PrefetchIsGlobal() const override;
  bool HasMessageTTL() const override;
  int32_t MessageTTL() const override;
  std::vector<std::string> RoutingKeys() const override;
  bool HasDeadLetterExchange() const override;
  std::string DeadLetterExchange() const override;
  bool HasDeadLetterRouting() const override;
  std::string DeadLetterRoutingKey() const override;
  bool HasPriority() const override;
  int32_t Priority() const override;
  bool IsVerbose() const;
  bool WithDateTime() const;
  bool QueueIsDurable() const override;
  bool QueueIsExclusive() const override;
  bool QueueIsAutoDelete() const override;
  bool QueueIsNoWait() const override;
  bool HasQueueType() const override;
  std::string QueueType() const override;
  bool HasDeliveryLimit() const override;
  int32_t DeliveryLimit() const override;
  std::string ConsumerTag() const override;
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

}  // namespace skelvar::queue
