#include "queue/amqp/connection.h"

#include "queue/amqp/channel_impl.h"
#include "queue/amqp/core.h"

namespace skelvar::queue::amqp {

AmqpConnection::AmqpConnection(std::shared_ptr<IoThread> io) : io_(std::move(io)) {}

AmqpConnection::~AmqpConnection() = default;

Result<std::shared_ptr<Channel>> AmqpConnection::OpenChannel() {
  Core& core = io_->core();
  Result<uint16_t> id = core.NextChannelId();
  if (!id.ok()) return id.error();
  std::shared_ptr<ChannelState> ch = ChannelState::Create(*id, io_->shared_core());
  auto waiter = std::make_shared<Waiter>();
  bool queued = core.Submit([core = &core, ch, waiter] {
    if (core->closing || core->done) {
      waiter->Finish(ErrClosed());
      return;
    }
    core->channels[ch->id()] = ch;
    // Queued before the send so that a failing send (which shuts the connection down)
    // or a close notice releases the caller.
    ch->calls.push_back(PendingCall{
        {AMQP_CHANNEL_OPEN_OK_METHOD}, waiter, [ch](const amqp_method_t&) { ch->MarkOpen(); }});
    amqp_channel_open_t m{};
    m.out_of_band = amqp_empty_bytes;
    core->Send(ch->id(), AMQP_CHANNEL_OPEN_METHOD, &m);
  });
  if (!queued) return ErrClosed();
  Error err = core.Await(waiter, "channel.open");
  if (err) return err;
  return std::shared_ptr<Channel>(std::make_shared<AmqpChannel>(io_, ch));
}

Error AmqpConnection::Close() { return io_->Close(); }

void AmqpConnection::SetStepBounds(std::optional<std::chrono::steady_clock::time_point> deadline,
                                   std::stop_token stop) {
  io_->core().SetDeadline(deadline);
  // Runs on the thread that requests the stop (or here, when it was requested already).
  // Giving the connection up releases every waiter with the reason, and a close that waits
  // for the broker's close-ok too.
  std::function<void()> give_up = [core = io_->shared_core()] {
    core->Submit([c = core.get()] { c->Shutdown(ErrStopping()); });
  };
  std::unique_ptr<StopCallback> replaced;
  MutexLock lock(&bounds_mu_);
  replaced = std::move(on_stop_);
  if (stop.stop_possible()) on_stop_ = std::make_unique<StopCallback>(std::move(stop), give_up);
}

void AmqpConnection::Abandon() { io_->Abandon(); }

bool AmqpConnection::IsClosed() const { return io_->core().IsClosed(); }

int AmqpConnection::ChannelMax() const { return io_->core().channel_max(); }
int AmqpConnection::FrameMax() const { return io_->core().frame_max(); }
int AmqpConnection::Heartbeat() const { return io_->core().heartbeat(); }

}  // namespace skelvar::queue::amqp
