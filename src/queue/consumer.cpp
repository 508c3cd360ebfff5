#include "queue/consumer.h"

#include <algorithm>
#include <csignal>
#include <random>

#include <fmt/ranges.h>

#include "common/signal_hub.h"
#include "queue/delivery_adaptor.h"

namespace skelvar::queue {

namespace {

constexpr const char* kCancelMessage = "Cancel consumption of messages.";

// AMQP reply codes the consumer tells apart.
constexpr int kConnectionForced = 320;   // closed from the management side, or a shutdown
constexpr int kPreconditionFailed = 406;  // the queue exists with other settings

// Where the dial starts in a list of URLs, so that exporters given the same list spread
// over its nodes.
size_t RandomStart(size_t n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The cycle result

CycleResult::~CycleResult() {
  if (task.joinable()) task.join();
}

void CycleResult::Deliver(Error result) {
  slot_.TrySend(std::move(result));
  waker_->Notify();
  MutexLock lock(&mu_);
  while (!taken_) cv_.Wait();
}

std::optional<Error> CycleResult::TryTake() {
  std::optional<Error> v = slot_.TryReceive();
  if (v) {
    {
      MutexLock lock(&mu_);
      taken_ = true;
    }
    cv_.SignalAll();
  }
  return v;
}

Error CycleResult::Take() {
  for (;;) {
    uint64_t gen = waker_->Generation();
    if (std::optional<Error> v = TryTake()) return *v;
    waker_->WaitAfter(gen);
  }
}

// ---------------------------------------------------------------------------------------
// Topology

namespace {

bool isQuorum(const consumer_config::Config& config) { return config.QueueType() == consumer_config::kQuorumQueue; }

// What a quorum declaration changes of what the file asks for, as the warning names it;
// empty when nothing.
std::vector<std::string> quorumOverrides(const consumer_config::Config& config) {
  std::vector<std::string> changed;
  if (!isQuorum(config)) return changed;
  if (!config.QueueIsDurable()) changed.emplace_back("declared durable although Durable is false");
  if (config.QueueIsExclusive()) changed.emplace_back("exclusive left out");
  if (config.QueueIsAutoDelete()) changed.emplace_back("auto-delete left out");
  if (config.HasPriority()) changed.emplace_back("x-max-priority left out");
  return changed;
}

}  // namespace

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
  if (config.HasPriority() && !isQuorum(config)) {
    args.push_back({"x-max-priority", config.Priority()});
  }
  if (config.HasQueueType()) args.push_back({"x-queue-type", config.QueueType()});
  if (config.HasDeliveryLimit()) args.push_back({"x-delivery-limit", config.DeliveryLimit()});
  return args;
}

namespace {

Error setupQoS(const consumer_config::Config& config, amqp::Channel& channel, const log::Entry& log) {
  log.Infof("Setting QoS... ");
  Error err = channel.Qos(static_cast<int>(config.PrefetchCount()), 0, config.PrefetchIsGlobal());
  if (err) return Error::Wrap("failed to set QoS: " + err.text(), err);
  log.Infof("Succeeded setting QoS.");
  return Error();
}

Error declareQueue(const consumer_config::Config& config, amqp::Channel& channel, const log::Entry& log) {
  // A quorum queue is always durable and never exclusive or auto-delete: the broker refuses
  // any other declaration, so asking for one must not cost every cycle its queue.
  const bool quorum = isQuorum(config);
  if (std::vector<std::string> changed = quorumOverrides(config); !changed.empty()) {
    log.Warnf("Queue \"{}\" is a quorum queue, which the broker accepts only durable, not "
              "exclusive, not auto-delete and without a priority: {}",
              config.QueueName(), fmt::join(changed, ", "));
  }
  log.Infof("Declaring queue \"{}\"...", config.QueueName());
  auto declared = channel.QueueDeclare(config.QueueName(), quorum || config.QueueIsDurable(),
                                       !quorum && config.QueueIsAutoDelete(),
                                       !quorum && config.QueueIsExclusive(),
                                       config.QueueIsNoWait(), queueArgs(config));
  if (!declared.ok()) {
    Error err = declared.error();
    if (err.kind() == ErrorKind::kAmqpClosed && err.code() == kPreconditionFailed) {
      log.Errorf("Queue already declared with conflicting settings. You might want to use "
                 "--no-declare.");
    }
    return Error::Wrap("failed to declare queue: " + err.text(), err);
  }
  return Error();
}

Error declareExchangeCore(const consumer_config::Config& config, amqp::Channel& channel,
                          const log::Entry& log) {
  log.Infof("Declaring exchange \"{}\"...", config.ExchangeName());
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
  for (const std::string& key : config.RoutingKeys()) {
    Error err = channel.QueueBind(config.QueueName(), key, config.ExchangeName(), false, amqp::Table{});
    if (err) return Error::Wrap("failed to bind queue to exchange: " + err.text(), err);
  }
  return Error();
}

}  // namespace

namespace {

// Setup, telling in *failed which step a failure comes from.
Error setupSteps(const consumer_config::Config& config, amqp::Channel& channel,
                 const log::Entry& log, ExporterCounters::Step* failed) {
  using Step = ExporterCounters::Step;
  *failed = Step::kQos;
  if (Error err = setupQoS(config, channel, log)) return err;
  *failed = Step::kDeclare;
  if (config.MustDeclareQueue()) {
    if (Error err = declareQueue(config, channel, log)) return err;
  }
  if (config.HasExchange()) {
    if (Error err = declareExchangeCore(config, channel, log)) return err;
    *failed = Step::kBind;
    if (Error err = bindQueuesToExchange(config, channel, log)) return err;
  }
  return Error();
}

}  // namespace

Error Setup(const consumer_config::Config& config, amqp::Channel& channel, const log::Entry& log) {
  ExporterCounters::Step failed;
  return setupSteps(config, channel, log, &failed);
}

std::chrono::milliseconds AttemptTime(std::chrono::milliseconds left, size_t attempts_left,
                                      std::chrono::milliseconds limit) {
  using std::chrono::milliseconds;
  milliseconds share = left / static_cast<int64_t>(std::max<size_t>(attempts_left, 1));
  share = std::max(share, kMinAttemptTime);
  return std::clamp(std::min(share, left), milliseconds(1), limit);
}

Result<std::shared_ptr<amqp::AmqpConnection>> dialFirstReachable(
    const std::vector<amqp::AmqpURI>& uris, size_t start, const amqp::DialOptions& options,
    std::optional<std::chrono::steady_clock::time_point> deadline, const log::Entry& log) {
  Error last = Error::New("no broker URI to dial", ErrorKind::kAmqp);
  for (size_t i = 0; i < uris.size(); ++i) {
    if (options.stop.stop_requested()) return amqp::ErrStopping();
    const amqp::AmqpURI& uri = uris[(start + i) % uris.size()];
    amqp::DialOptions attempt = options;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      attempt.timeout = AttemptTime(left, uris.size() - i, options.timeout);
    }
    auto connection = amqp::AmqpConnection::Dial(uri, attempt);
    if (options.stop.stop_requested()) return amqp::ErrStopping();
    if (connection.ok()) {
      // Which node of a list; with one URL there is nothing to tell, and a cycle's lines
      // stay as they always were.
      if (uris.size() > 1) log.Infof("Reached RabbitMQ at {}.", uri.Address());
      return connection;
    }
    last = connection.error();
    if (i + 1 < uris.size()) {
      log.Warnf("failed connecting RabbitMQ at {}: {}; trying the next URL", uri.Address(),
                last);
    }
  }
  return last;
}

Result<std::shared_ptr<Consumer>> NewConsumerFromConfig(
    const consumer_config::Config& config, std::shared_ptr<queue::Processor> processor, log::Entry log,
    std::optional<std::chrono::steady_clock::time_point> deadline, std::stop_token stop,
    std::shared_ptr<ExporterCounters> counters) {
  using Step = ExporterCounters::Step;
  if (!counters) counters = std::make_shared<ExporterCounters>();
  log.Infof("Connecting RabbitMQ...");
  auto uris = amqp::ParseAmqpURIList(config.AmqpUrl());
  if (!uris.ok()) {
    Error err = uris.error();
    counters->Failed(Step::kConnect);
    return Error::Wrap("failed connecting RabbitMQ: " + err.text(), err);
  }
  amqp::DialOptions dial;
  dial.stop = stop;
  auto connection = dialFirstReachable(*uris, RandomStart(uris->size()), dial, deadline, log);
  if (!connection.ok()) {
    Error err = connection.error();
    counters->Failed(Step::kConnect);
    return Error::Wrap("failed connecting RabbitMQ: " + err.text(), err);
  }
  std::shared_ptr<amqp::AmqpConnection> conn = std::move(*connection);
  conn->SetStepBounds(deadline, std::move(stop));
  log.Infof("Connected.");
  log.Infof("Opening channel...");
  auto channel = conn->OpenChannel();
  if (!channel.ok()) {
    Error err = channel.error();
    conn->Close();
    counters->Failed(Step::kChannel);
    return Error::Wrap("failed to open a channel: " + err.text(), err);
  }
  log.Infof("Done.");
  Step failed;
  if (Error err = setupSteps(config, **channel, log, &failed)) {
    conn->Close();
    counters->Failed(failed);
    return err;
  }
  auto consumer = std::make_shared<Consumer>();
  consumer->Connection = conn;
  consumer->Channel = std::move(*channel);
  consumer->Queue = config.QueueName();
  consumer->Tag = config.ConsumerTag();
  consumer->Processor = std::move(processor);
  consumer->Log = log;
  consumer->Counters = std::move(counters);
  return consumer;
}

// ---------------------------------------------------------------------------------------
// Consumer

Consumer::~Consumer() { JoinLoop(); }

void Consumer::JoinLoop() {
  std::thread loop;
  {
    MutexLock lock(&loop_mu_);
    loop.swap(loop_);
  }
  if (loop.joinable()) loop.join();
}

void Consumer::RequestStop() {
  stop_requested_.store(true);
  events_->Notify();
}

Result<std::shared_ptr<amqp::DeliveryStream>> Consumer::startConsuming() {
  Log.Infof("Registering consumer...");
  auto stream = Channel->Consume(Queue, Tag, false, false, false, false, amqp::Table{});
  // The scrape's deadline and the stop of its steps cover the steps up to here; what
  // follows (settling, cancelling, closing) must not be cut short by them: the cycle's own
  // stop takes over.
  if (Connection) Connection->SetStepBounds(std::nullopt, {});
  if (!stream.ok()) {
    Error err = stream.error();
    Counters->Failed(ExporterCounters::Step::kConsume);
    return Error::Wrap("failed to register a consumer: " + err.text(), err);
  }
  registered_.store(true);
  Counters->CycleRegistered();
  Log.Infof("Succeeded registering consumer. Waiting for messages...");
  return stream;
}

Error Consumer::Consume(std::stop_token scope) {
  std::shared_ptr<amqp::Waker> events = events_;
  // From the moment the scope is cancelled the loop starts nothing more, whatever this
  // task is waiting for (the registration, the drain after a stop request).
  std::stop_callback stop_starting(scope, [this, events] {
    canceled.store(true);
    events->Notify();
  });
  auto stream = startConsuming();
  if (!stream.ok()) return stream.error();
  auto notices = std::make_shared<Handoff<Error>>(1);
  Channel->NotifyClose(amqp::CloseListener{notices, events});
  // The loop task may outlive this call (a close notice ends the wait without it), so it
  // shares the report.
  auto report = std::make_shared<Handoff<Error>>(1);
  {
    MutexLock lock(&loop_mu_);
    loop_ = std::thread([this, s = *stream, report] { runLoop(s, *report); });
  }
  return handleConsumeEvents(scope, *notices, *report);
}

void Consumer::runLoop(std::shared_ptr<amqp::DeliveryStream> stream,
                       Handoff<Error>& loop_report) {
  try {
    consume(std::move(stream), loop_report);
  } catch (const std::exception& e) {
    Error err = Error::New(fmt::format("delivery loop: unexpected exception: {}", e.what()));
    Log.Errorf("{}", err);
    loop_report.TrySend(err);
    events_->Notify();
  }
}

Error Consumer::handleConsumeEvents(std::stop_token scope, Handoff<Error>& close_notices,
                                    Handoff<Error>& loop_report) {
  std::shared_ptr<amqp::Waker> events = events_;
  std::stop_callback on_cancel(scope, [events] { events->Notify(); });

  // Cancels the consumer at the broker and waits for the loop, which ends once the
  // deliveries sent before cancel-ok have gone through it.
  auto cancel_and_drain = [&]() -> Error {
    if (Error err = Channel->Cancel(Tag, false)) return err;
    std::optional<Error> report = loop_report.Receive();
    return report ? *report : Error();
  };

  for (;;) {
    uint64_t gen = events->Generation();
    if (std::optional<Error> report = loop_report.TryReceive()) return *report;
    if (std::optional<Error> notice = close_notices.TryReceive()) return *notice;
    if (close_notices.Closed()) return Error();
    if (scope.stop_requested()) {
      canceled.store(true);
      return cancel_and_drain();
    }
    if (stop_requested_.load()) {
      // Unlike a cancellation, every delivery still received is processed.
      Error result = cancel_and_drain();
      if (std::optional<Error> notice = close_notices.TryReceive()) drain_loss_ = *notice;
      Close();
      return result;
    }
    events->WaitAfter(gen);
  }
}

void Consumer::consume(std::shared_ptr<amqp::DeliveryStream> stream,
                       Handoff<Error>& loop_report) {
  std::shared_ptr<amqp::Waker> events = events_;
  auto report = [&](Error e) {
    loop_report.TrySend(std::move(e));
    events->Notify();
  };
  while (std::optional<amqp::ReceivedMessage> message = stream->Receive()) {
    DeliveryAdaptor d(std::move(*message), Counters.get());
    // Lost while this one was being taken: the broker has it back already.
    if (stream->Lost()) continue;
    if (canceled.load()) {
      d.Nack(true);
      continue;
    }
    Error err;
    try {
      err = Processor->Process(d);
    } catch (const std::exception& e) {
      // Settled as a message whose command cannot be built: returned to the queue, and
      // the loop goes on.
      Log.Errorf("processing message with delivery tag {} failed: unexpected exception: {}",
                 d.Info().DeliveryTag, e.what());
      (void)d.Nack(true);
      continue;
    }
    if (!err) continue;
    if (err.kind() == ErrorKind::kCreateCommand) {
      Log.Errorf("{}", err);
      continue;
    }
    report(err);
    return;
  }
  // A stream ended by the broker's close carries that close error, so the cycle's result
  // is the same whichever of the close notice and this report the event wait takes.
  report(stream->EndReason());
}

Error Consumer::Close() {
  if (!Connection) return Error();
  return Connection->Close();
}

// ---------------------------------------------------------------------------------------
// The cycle runner

Error checkConsumeError(const Error& error) {
  if (!error) return Error();
  if (error.kind() == ErrorKind::kAmqpClosed && error.code() == kConnectionForced) {
    return Error::New("connection closed: " + amqp::ExceptionReason(error));
  }
  if (error.kind() == ErrorKind::kAcknowledgment) {
    return Error::Wrap("connection closed: " + error.text(), error);
  }
  return error;
}

namespace {

// Starts Consumer::Consume with the scope in a task that delivers its result.
std::shared_ptr<CycleResult> StartConsumeTask(std::shared_ptr<Consumer> consumer,
                                              std::stop_token scope) {
  auto waker = std::make_shared<amqp::Waker>();
  auto result = std::make_shared<CycleResult>(waker);
  CycleResult* raw = result.get();
  result->task = std::thread([consumer, scope, raw] {
    Error outcome;
    try {
      outcome = consumer->Consume(scope);
    } catch (const std::exception& e) {
      outcome = Error::New(fmt::format("consume cycle: unexpected exception: {}", e.what()));
      consumer->Log.Errorf("{}", outcome);
    }
    raw->Deliver(std::move(outcome));
  });
  return result;
}

// Stops a cycle after SIGTERM and returns its mapped end error.
Error handleSignalInterrupt(const OutputLog& output, CycleResult& result,
                            const std::function<void()>& cancel) {
  log::Infof("Cancel consumption of messages.");
  if (output) output(kCancelMessage);
  cancel();
  return checkConsumeError(result.Take());
}

// The AMQP reply codes that close a channel only (soft errors); every other close, and a
// failure of the socket, ends the connection.
bool closesChannelOnly(const Error& error, const Consumer& consumer) {
  if (error.kind() == ErrorKind::kAmqpClosed) {
    switch (error.code()) {
      case 311: case 312: case 313: case 403: case 404: case 405: case 406:
        return true;
      default:
        return false;
    }
  }
  return error.kind() == ErrorKind::kChannelClosed && consumer.Connection &&
         !consumer.Connection->IsClosed();
}

// A registered cycle that the broker or the network ended, not a stop: either its end
// error, or a close that came while it was draining after its cancel.
void countLoss(Consumer& consumer, const Error& end) {
  if (!consumer.Registered() || consumer.canceled.load()) return;
  Error cause = end ? end : consumer.DrainLoss();
  if (!cause || cause.kind() == ErrorKind::kExecutionAborted ||
      cause.kind() == ErrorKind::kCreateCommand) {
    return;
  }
  consumer.Counters->Failed(closesChannelOnly(cause, consumer)
                                ? ExporterCounters::Step::kChannelLost
                                : ExporterCounters::Step::kConnectionLost);
}

}  // namespace

Error RunConsumeCycle(std::shared_ptr<Consumer> consumer, OutputLog output,
                      std::stop_token stop) {
  std::stop_source scope;
  std::shared_ptr<CycleResult> result = StartConsumeTask(consumer, scope.get_token());

  // One pending SIGTERM; the hub thread never waits on us. The signal wakes the same
  // waker as the cycle result, so one wait covers both. The service's stop counts as one.
  auto signals = std::make_shared<Handoff<int>>(1);
  std::shared_ptr<amqp::Waker> waker = result->waker();
  auto on_signal = [signals, waker](int signal) {
    signals->TrySend(signal);
    waker->Notify();
  };
  auto watch = SignalHub::Instance().Subscribe({SIGTERM}, on_signal);
  std::stop_callback on_stop(stop, [on_signal] { on_signal(SIGTERM); });

  Error outcome;
  for (;;) {
    uint64_t gen = waker->Generation();
    if (std::optional<Error> r = result->TryTake()) {
      countLoss(*consumer, *r);
      outcome = checkConsumeError(*r);
      break;
    }
    if (signals->TryReceive()) {
      outcome = handleSignalInterrupt(output, *result, [&] { scope.request_stop(); });
      break;
    }
    waker->WaitAfter(gen);
  }
  scope.request_stop();
  watch.reset();

  // Release everything the cycle owns: the connection (which ends the stream, so the loop
  // finishes the message it is in and stops), then the tasks.
  if (consumer->Connection && !consumer->Connection->IsClosed()) consumer->Connection->Close();
  if (result->task.joinable()) result->task.join();
  consumer->JoinLoop();
  return outcome;
}

}  // namespace skelvar::queue
