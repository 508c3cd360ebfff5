#include "queue/consumer.h"

#include <fmt/format.h>

#include <random>

#include "queue/amqp/connection.h"
#include "queue/delivery_adaptor.h"
#include "queue/topology.h"
#include "queue/uri_list_dial.h"

namespace skelvar::queue {

namespace {

// Where the dial starts in a list of URLs, so that exporters given the same list spread
// over its nodes.
size_t RandomStart(size_t n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace

Result<std::shared_ptr<Consumer>> NewConsumerFromConfig(
    const consumer_config::Config& config, std::shared_ptr<queue::Processor> processor,
    log::Entry log, std::optional<std::chrono::steady_clock::time_point> deadline,
    std::stop_token stop, std::shared_ptr<ExporterCounters> counters) {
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
  auto connection = DialFirstReachable(*uris, RandomStart(uris->size()), dial, deadline, log);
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
  if (Error err = Setup(config, **channel, log, *counters)) {
    conn->Close();
    return err;
  }
  return std::make_shared<Consumer>(std::move(conn), std::move(*channel), config.QueueName(),
                                    config.ConsumerTag(), std::move(processor), std::move(log),
                                    std::move(counters));
}

Consumer::Consumer(std::shared_ptr<amqp::Connection> connection,
                   std::shared_ptr<amqp::Channel> channel, std::string queue, std::string tag,
                   std::shared_ptr<queue::Processor> processor, log::Entry log,
                   std::shared_ptr<ExporterCounters> counters)
    : connection_(std::move(connection)),
      channel_(std::move(channel)),
      queue_(std::move(queue)),
      tag_(std::move(tag)),
      processor_(std::move(processor)),
      log_(std::move(log)),
      counters_(counters ? std::move(counters) : std::make_shared<ExporterCounters>()) {}

Consumer::~Consumer() { JoinLoop(); }

void Consumer::JoinLoop() {
  std::thread loop;
  {
    MutexLock lock(&mu_);
    loop.swap(loop_);
  }
  if (loop.joinable()) loop.join();
}

Error Consumer::DrainLoss() const {
  MutexLock lock(&mu_);
  return drain_loss_;
}

void Consumer::RequestStop() {
  stop_requested_.store(true);
  events_->Notify();
}

Result<std::shared_ptr<amqp::DeliveryStream>> Consumer::startConsuming() {
  log_.Infof("Registering consumer...");
  auto stream = channel_->Consume(queue_, tag_, false, false, false, false, amqp::Table{});
  // The scrape's deadline and the stop of its steps cover the steps up to here; what
  // follows (settling, cancelling, closing) must not be cut short by them: the cycle's own
  // stop takes over.
  if (connection_) connection_->SetStepBounds(std::nullopt, {});
  if (!stream.ok()) {
    Error err = stream.error();
    counters_->Failed(ExporterCounters::Step::kConsume);
    return Error::Wrap("failed to register a consumer: " + err.text(), err);
  }
  registered_.store(true);
  counters_->CycleRegistered();
  log_.Infof("Succeeded registering consumer. Waiting for messages...");
  return stream;
}

Error Consumer::Consume(std::stop_token scope) {
  std::shared_ptr<amqp::Waker> events = events_;
  // From the moment the scope is cancelled the loop starts nothing more, whatever this
  // task is waiting for (the registration, the drain after a stop request).
  std::stop_callback stop_starting(scope, [this, events] {
    canceled_.store(true);
    events->Notify();
  });
  auto stream = startConsuming();
  if (!stream.ok()) return stream.error();
  auto notices = std::make_shared<Handoff<Error>>(1);
  channel_->NotifyClose(amqp::CloseListener{notices, events});
  // The loop task may outlive this call (a close notice ends the wait without it), so it
  // shares the report.
  auto report = std::make_shared<Handoff<Error>>(1);
  {
    MutexLock lock(&mu_);
    loop_ = std::thread([this, s = *stream, report] { RunLoop(s, *report); });
  }
  return handleConsumeEvents(scope, *notices, *report);
}

void Consumer::RunLoop(std::shared_ptr<amqp::DeliveryStream> stream, Handoff<Error>& loop_report) {
  try {
    consume(std::move(stream), loop_report);
  } catch (const std::exception& e) {
    Error err = Error::New(fmt::format("delivery loop: unexpected exception: {}", e.what()));
    log_.Errorf("{}", err);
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
    if (Error err = channel_->Cancel(tag_, false)) return err;
    std::optional<Error> report = loop_report.Receive();
    return report ? *report : Error();
  };

  for (;;) {
    uint64_t gen = events->Generation();
    if (std::optional<Error> report = loop_report.TryReceive()) return *report;
    if (std::optional<Error> notice = close_notices.TryReceive()) return *notice;
    if (close_notices.Closed()) return Error();
    if (scope.stop_requested()) {
      canceled_.store(true);
      return cancel_and_drain();
    }
    if (stop_requested_.load()) {
      // Unlike a cancellation, every delivery still received is processed.
      Error result = cancel_and_drain();
      if (std::optional<Error> notice = close_notices.TryReceive()) {
        MutexLock lock(&mu_);
        drain_loss_ = *notice;
      }
      Close();
      return result;
    }
    events->WaitAfter(gen);
  }
}

void Consumer::consume(std::shared_ptr<amqp::DeliveryStream> stream, Handoff<Error>& loop_report) {
  std::shared_ptr<amqp::Waker> events = events_;
  auto report = [&](Error e) {
    loop_report.TrySend(std::move(e));
    events->Notify();
  };
  while (std::optional<amqp::ReceivedMessage> message = stream->Receive()) {
    DeliveryAdaptor d(std::move(*message), counters_.get());
    // Lost while this one was being taken: the broker has it back already.
    if (stream->Lost()) continue;
    if (canceled_.load()) {
      d.Nack(true);
      continue;
    }
    Error err;
    try {
      err = processor_->Process(d);
    } catch (const std::exception& e) {
      // Settled as a message whose command cannot be built: returned to the queue, and
      // the loop goes on.
      log_.Errorf("processing message with delivery tag {} failed: unexpected exception: {}",
                  d.Info().DeliveryTag, e.what());
      (void)d.Nack(true);
      continue;
    }
    if (!err) continue;
    if (err.kind() == ErrorKind::kCreateCommand) {
      log_.Errorf("{}", err);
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
  if (!connection_) return Error();
  return connection_->Close();
}

}  // namespace skelvar::queue
