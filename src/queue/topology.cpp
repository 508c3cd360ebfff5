/*
 * Declares the consume cycle's broker topology on an open channel in a fixed order: QoS, then the
 * queue when the configuration asks for its declaration, then the exchange and one binding per
 * routing key when an exchange is configured. SetupSteps records which step is running before each
 * call, so that Setup can count a failure under that step. Each step wraps the channel's error
 * with its own prefix. For quorum queues the declared flags and arguments are bent to what the
 * broker accepts, and the changes are logged as a warning instead of failing the declaration.
 * queueArgs builds the queue's optional arguments in a fixed order.
 */
#include "queue/topology.h"

#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "queue/amqp/reply_codes.h"

namespace skelvar::queue {

namespace {

bool IsQuorum(const consumer_config::Config& config) {
  return config.QueueType() == consumer_config::kQuorumQueue;
}

// What a quorum declaration changes of what the file asks for, as the warning names it;
// empty when nothing.
std::vector<std::string> QuorumOverrides(const consumer_config::Config& config) {
  // Each entry names one setting the quorum declaration overrides. A non-quorum queue returns
  // empty, so declareQueue logs no warning.
  std::vector<std::string> changed;
  if (!IsQuorum(config)) return changed;
  if (!config.QueueIsDurable()) changed.emplace_back("declared durable although Durable is false");
  if (config.QueueIsExclusive()) changed.emplace_back("exclusive left out");
  if (config.QueueIsAutoDelete()) changed.emplace_back("auto-delete left out");
  if (config.HasPriority()) changed.emplace_back("x-max-priority left out");
  return changed;
}

Error setupQoS(const consumer_config::Config& config, amqp::Channel& channel,
               const log::Entry& log) {
  log.Infof("Setting QoS... ");
  Error err = channel.Qos(static_cast<int>(config.PrefetchCount()), 0, config.PrefetchIsGlobal());
  // The channel's error keeps its kind and code inside the wrap, so callers can still test them.
  if (err) return Error::Wrap("failed to set QoS: " + err.text(), err);
  log.Infof("Succeeded setting QoS.");
  return Error();
}

Error declareQueue(const consumer_config::Config& config, amqp::Channel& channel,
                   const log::Entry& log) {
  // A quorum queue is always durable and never exclusive or auto-delete: the broker refuses
  // any other declaration, so asking for one must not cost every cycle its queue.
  const bool quorum = IsQuorum(config);
  if (std::vector<std::string> changed = QuorumOverrides(config); !changed.empty()) {
    log.Warnf(
        "Queue \"{}\" is a quorum queue, which the broker accepts only durable, not "
        "exclusive, not auto-delete and without a priority: {}",
        config.QueueName(), fmt::join(changed, ", "));
  }
  log.Infof("Declaring queue \"{}\"...", config.QueueName());
  // Example: a quorum queue configured with Durable false and AutoDelete true is declared durable
  // and not auto-delete. Any other queue type passes the configured flags through unchanged.
  // queueArgs drops the priority argument for quorum in the same way.
  auto declared = channel.QueueDeclare(
      config.QueueName(), quorum || config.QueueIsDurable(), !quorum && config.QueueIsAutoDelete(),
      !quorum && config.QueueIsExclusive(), config.QueueIsNoWait(), queueArgs(config));
  if (!declared.ok()) {
    Error err = declared.error();
    // Only a channel closed with the precondition-failed reply code, the broker's answer to
    // redeclaring an existing queue with different settings, gets the --no-declare hint. The error
    // is returned either way.
    if (err.kind() == ErrorKind::kAmqpClosed && err.code() == amqp::kPreconditionFailed) {
      log.Errorf(
          "Queue already declared with conflicting settings. You might want to use "
          "--no-declare.");
    }
    return Error::Wrap("failed to declare queue: " + err.text(), err);
  }
  return Error();
}

Error declareExchangeCore(const consumer_config::Config& config, amqp::Channel& channel,
                          const log::Entry& log) {
  log.Infof("Declaring exchange \"{}\"...", config.ExchangeName());
  // Only the name, type, durability and auto-delete come from the configuration. The two remaining
  // flags are always false and no arguments are sent.
  Error err = channel.ExchangeDeclare(config.ExchangeName(), config.ExchangeType(),
                                      config.ExchangeIsDurable(), config.ExchangeIsAutoDelete(),
                                      false, false, amqp::Table{});
  if (err) return Error::Wrap("failed to declare exchange: " + err.text(), err);
  return Error();
}

Error bindQueuesToExchange(const consumer_config::Config& config, amqp::Channel& channel,
                           const log::Entry& log) {
  log.Infof("Binding queue \"{}\" to exchange \"{}\"...", config.QueueName(),
            config.ExchangeName());
  // There is one binding per routing key, so an empty key list binds nothing and succeeds. The
  // first failing bind ends the loop, and bindings made before it stay in place.
  for (const std::string& key : config.RoutingKeys()) {
    Error err =
        channel.QueueBind(config.QueueName(), key, config.ExchangeName(), false, amqp::Table{});
    if (err) return Error::Wrap("failed to bind queue to exchange: " + err.text(), err);
  }
  return Error();
}

// Setup's steps, telling in *failed which step a failure comes from.
Error SetupSteps(const consumer_config::Config& config, amqp::Channel& channel,
                 const log::Entry& log, ExporterCounters::Step* failed) {
  using Step = ExporterCounters::Step;
  *failed = Step::kQos;
  // *failed is set before each step, so on an error return it names the step that failed. An
  // exchange declaration failure therefore counts as kDeclare. On success the value is not used by
  // Setup.
  if (Error err = setupQoS(config, channel, log)) return err;
  *failed = Step::kDeclare;
  // With declaration turned off, the queue is taken as existing and only the exchange and bindings
  // are set up.
  if (config.MustDeclareQueue()) {
    if (Error err = declareQueue(config, channel, log)) return err;
  }
  if (config.HasExchange()) {
    if (Error err = declareExchangeCore(config, channel, log)) return err;
    *failed = Step::kBind;
    // Binding runs only when an exchange is configured, since every binding targets that exchange.
    if (Error err = bindQueuesToExchange(config, channel, log)) return err;
  }
  return Error();
}

}  // namespace

// Each argument appears only when configured, in this order: message TTL, dead-letter exchange and
// its routing key, priority, queue type, delivery limit. The dead-letter routing key is sent only
// together with a dead-letter exchange; a routing key on its own is dropped.
amqp::Table queueArgs(const consumer_config::Config& config) {
  amqp::Table args;
  if (config.HasMessageTTL()) args.push_back({"x-message-ttl", config.MessageTTL()});
  if (config.HasDeadLetterExchange()) {
    args.push_back({"x-dead-letter-exchange", config.DeadLetterExchange()});
    if (config.HasDeadLetterRouting()) {
      args.push_back({"x-dead-letter-routing-key", config.DeadLetterRoutingKey()});
    }
  }
  // Quorum queues refuse a priority argument.
  if (config.HasPriority() && !IsQuorum(config)) {
    args.push_back({"x-max-priority", config.Priority()});
  }
  if (config.HasQueueType()) args.push_back({"x-queue-type", config.QueueType()});
  if (config.HasDeliveryLimit()) args.push_back({"x-delivery-limit", config.DeliveryLimit()});
  return args;
}

Error Setup(const consumer_config::Config& config, amqp::Channel& channel, const log::Entry& log,
            ExporterCounters& counters) {
  // SetupSteps writes this before its first call can fail, so it holds a step whenever err is set.
  ExporterCounters::Step failed;
  Error err = SetupSteps(config, channel, log, &failed);
  if (err) counters.Failed(failed);
  return err;
}

}  // namespace skelvar::queue
