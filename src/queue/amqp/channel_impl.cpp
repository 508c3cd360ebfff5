/*
 * Implements one AMQP channel over the connection core. AmqpChannel turns each channel method into
 * a rabbitmq-c method record and hands it to Core::Call, which sends it on the IO thread and
 * blocks the caller until one of the listed replies arrives, or only until the send when no reply
 * is listed. Reply callbacks and the consumer and cancel bookkeeping run as closures on the IO
 * thread, the only thread that touches ChannelState's consumers map. Settlements go through
 * ChannelSettler, which holds the core and the channel state weakly and only queues the frame.
 * Close listeners are kept under the state's mutex until TakeCloseListeners marks the channel
 * closed.
 */
#include "queue/amqp/channel_impl.h"

#include "logging/logger.h"

namespace skelvar::queue::amqp {

// The state is built in two steps because the settler needs a weak pointer to a shared state that
// already exists. The constructor is private and copying is deleted, so every state comes from
// here with its settler already set.
std::shared_ptr<ChannelState> ChannelState::Create(uint16_t id, std::weak_ptr<Core> core) {
  std::shared_ptr<ChannelState> ch(new ChannelState(id));
  // The settler holds the state weakly, so the state must exist before it.
  ch->settler_ = std::make_shared<ChannelSettler>(std::move(core), ch);
  return ch;
}

// This shares mu_ with TakeCloseListeners, so a listener is either in the list handed over at
// close or refused here. It can never be added after the handover and then missed.
bool ChannelState::AddCloseListener(CloseListener listener) {
  MutexLock lock(&mu_);
  if (closed_) return false;
  listeners_.push_back(std::move(listener));
  return true;
}

// The swap under the lock both empties the list and sets closed_. A second call therefore returns
// an empty vector, and every later AddCloseListener returns false.
std::vector<CloseListener> ChannelState::TakeCloseListeners() {
  std::vector<CloseListener> listeners;
  MutexLock lock(&mu_);
  closed_ = true;
  listeners.swap(listeners_);
  return listeners;
}

// ---------------------------------------------------------------------------------------
// ChannelSettler

Error ChannelSettler::Ack(uint64_t tag, bool multiple) {
  // Each settlement captures only its own arguments. The lambda receives the rabbitmq-c connection
  // and the channel id when it runs on the IO thread.
  return Post(tag, [tag, multiple](amqp_connection_state_t c, uint16_t id) {
    return amqp_basic_ack(c, id, tag, multiple);
  });
}

Error ChannelSettler::Nack(uint64_t tag, bool multiple, bool requeue) {
  return Post(tag, [tag, multiple, requeue](amqp_connection_state_t c, uint16_t id) {
    return amqp_basic_nack(c, id, tag, multiple, requeue);
  });
}

Error ChannelSettler::Reject(uint64_t tag, bool requeue) {
  return Post(tag, [tag, requeue](amqp_connection_state_t c, uint16_t id) {
    return amqp_basic_reject(c, id, tag, requeue);
  });
}

namespace {

// Logs the tag and returns the closed error, so the early failure and the failure on the IO thread
// report a lost settlement the same way.
Error Lost(uint64_t tag) {
  Error err = ErrClosed();
  log::Errorf("failed to settle message with delivery tag {}: {} (the broker requeues it)", tag,
              err);
  return err;
}

}  // namespace

// Settling does not wait for the IO thread: like a socket write, it succeeds once the
// frame is on its way, and fails when the channel is already closed. A settlement that
// cannot go out is logged here, where it is known: the policies drop the result, and the
// broker runs the message again.
template <typename F>
Error ChannelSettler::Post(uint64_t tag, F send) {
  // Both pointers are weak because a message may outlive its connection and channel. A dead
  // pointer, or a channel that is not open, counts as lost without queuing anything.
  std::shared_ptr<Core> core = core_.lock();
  std::shared_ptr<ChannelState> ch = ch_.lock();
  if (!core || !ch || !ch->IsOpen()) return Lost(tag);
  // The closure keeps the core only as a raw pointer. This holds because the closure runs on the
  // IO thread, which keeps the Core alive. The channel state is captured strongly so its id stays
  // readable.
  Core* raw = core.get();
  bool queued = core->Submit([raw, ch, send, tag] {
    // This is rechecked on the IO thread because the channel or connection may have closed between
    // queuing and running. By then the caller has already got success, so the loss can only be
    // logged.
    if (!ch->IsOpen() || raw->closing || raw->done) {
      Lost(tag);
      return;
    }
    int rc = send(raw->conn, ch->id());
    // A failed write means the transport is broken, so the whole connection is shut down with a
    // frame error instead of only this settlement failing.
    if (rc != AMQP_STATUS_OK) raw->Shutdown(IoError(rc));
  });
  // Submit returns false only when the connection is closed, so that case is reported like a
  // closed channel.
  return queued ? Error() : Lost(tag);
}

// ---------------------------------------------------------------------------------------
// AmqpChannel

Error AmqpChannel::Qos(int prefetch_count, int prefetch_size, bool global) {
  // The record is zero-initialised so unset fields go out as zero. No reply handler is passed
  // because qos-ok carries nothing to read.
  amqp_basic_qos_t m{};
  m.prefetch_count = static_cast<uint16_t>(prefetch_count);
  m.prefetch_size = static_cast<uint32_t>(prefetch_size);
  m.global = global;
  return core().Call(ch_, AMQP_BASIC_QOS_METHOD, &m, {AMQP_BASIC_QOS_OK_METHOD}, nullptr);
}

Result<QueueInfo> AmqpChannel::QueueDeclare(const std::string& name, bool durable, bool auto_delete,
                                            bool exclusive, bool no_wait, const Table& args) {
  // The table must outlive the Call because m.arguments points into it, and the IO thread reads
  // the record while this thread waits.
  WireTable table(args);
  amqp_queue_declare_t m{};
  m.queue = StringBytes(name);
  m.passive = false;
  m.durable = durable;
  m.exclusive = exclusive;
  m.auto_delete = auto_delete;
  m.nowait = no_wait;
  m.arguments = table.get();
  // The info is seeded with the requested name. With no_wait no declare-ok arrives and the
  // callback never runs, so the caller still gets this name and zero counts.
  QueueInfo info;
  info.name = name;
  std::vector<amqp_method_number_t> replies;
  if (!no_wait) replies.push_back(AMQP_QUEUE_DECLARE_OK_METHOD);
  // The callback runs on the IO thread before Call returns, so capturing info by reference stays
  // valid. It takes the name from the broker's answer, which may differ from the requested one.
  Error err =
      core().Call(ch_, AMQP_QUEUE_DECLARE_METHOD, &m, replies, [&info](const amqp_method_t& reply) {
        auto* ok = static_cast<amqp_queue_declare_ok_t*>(reply.decoded);
        info.name = BytesToString(ok->queue);
        info.messages = ok->message_count;
        info.consumers = ok->consumer_count;
      });
  if (err) return err;
  return info;
}

Error AmqpChannel::ExchangeDeclare(const std::string& name, const std::string& kind, bool durable,
                                   bool auto_delete, bool internal, bool no_wait,
                                   const Table& args) {
  WireTable table(args);
  amqp_exchange_declare_t m{};
  m.exchange = StringBytes(name);
  m.type = StringBytes(kind);
  m.passive = false;
  m.durable = durable;
  m.auto_delete = auto_delete;
  m.internal = internal;
  m.nowait = no_wait;
  m.arguments = table.get();
  std::vector<amqp_method_number_t> replies;
  if (!no_wait) replies.push_back(AMQP_EXCHANGE_DECLARE_OK_METHOD);
  return core().Call(ch_, AMQP_EXCHANGE_DECLARE_METHOD, &m, replies, nullptr);
}

Error AmqpChannel::QueueBind(const std::string& name, const std::string& key,
                             const std::string& exchange, bool no_wait, const Table& args) {
  WireTable table(args);
  amqp_queue_bind_t m{};
  m.queue = StringBytes(name);
  m.exchange = StringBytes(exchange);
  m.routing_key = StringBytes(key);
  m.nowait = no_wait;
  m.arguments = table.get();
  std::vector<amqp_method_number_t> replies;
  if (!no_wait) replies.push_back(AMQP_QUEUE_BIND_OK_METHOD);
  return core().Call(ch_, AMQP_QUEUE_BIND_METHOD, &m, replies, nullptr);
}

Result<std::shared_ptr<DeliveryStream>> AmqpChannel::Consume(const std::string& queue,
                                                             const std::string& consumer,
                                                             bool auto_ack, bool exclusive,
                                                             bool no_local, bool no_wait,
                                                             const Table& args) {
  WireTable table(args);
  amqp_basic_consume_t m{};
  m.queue = StringBytes(queue);
  m.consumer_tag = StringBytes(consumer);
  m.no_local = no_local;
  m.no_ack = auto_ack;
  m.exclusive = exclusive;
  m.nowait = no_wait;
  m.arguments = table.get();
  // The stream is created before the call so that the same object is both registered on the IO
  // thread and returned to the caller.
  auto stream = std::make_shared<DeliveryStream>();
  std::shared_ptr<ChannelState> ch = ch_;
  std::vector<amqp_method_number_t> replies;
  if (!no_wait) replies.push_back(AMQP_BASIC_CONSUME_OK_METHOD);
  // The stream is registered on the IO thread when the broker confirms, before any
  // delivery for the tag can be read.
  std::function<void(const amqp_method_t&)> on_reply = [ch, stream](const amqp_method_t& r) {
    auto* ok = static_cast<amqp_basic_consume_ok_t*>(r.decoded);
    ch->consumers[BytesToString(ok->consumer_tag)] = stream;
  };
  if (no_wait) {
    // Without an answer the tag is ours; register it as the method goes out.
    std::string tag = consumer;
    Error err = core().Call(ch_, AMQP_BASIC_CONSUME_METHOD, &m, {}, nullptr);
    if (err) return err;
    // This is queued only after Call has returned, so it runs after the consume was sent. The
    // IsOpen check skips registration if the channel closed in between.
    core().Submit([ch, stream, tag] {
      if (ch->IsOpen()) ch->consumers[tag] = stream;
    });
    return stream;
  }
  // In this path the stream is stored under the tag that consume-ok carries, not under consumer,
  // so a tag the broker chose is the one used.
  Error err = core().Call(ch_, AMQP_BASIC_CONSUME_METHOD, &m, replies, on_reply);
  if (err) return err;
  return stream;
}

Error AmqpChannel::Cancel(const std::string& consumer, bool no_wait) {
  amqp_basic_cancel_t m{};
  m.consumer_tag = StringBytes(consumer);
  m.nowait = no_wait;
  std::shared_ptr<ChannelState> ch = ch_;
  std::string tag = consumer;
  // The ended stream stays registered: a later close of the channel must still drop what
  // it buffered. Deliveries for the tag are no longer taken by an ended stream.
  auto end_stream = [ch, tag](const amqp_method_t&) {
    auto it = ch->consumers.find(tag);
    if (it != ch->consumers.end()) it->second->End(Error());
  };
  if (no_wait) {
    Error err = core().Call(ch_, AMQP_BASIC_CANCEL_METHOD, &m, {}, nullptr);
    if (err) return err;
    // With no_wait no cancel-ok arrives, so the stream is ended by a request queued after the
    // send. The empty method passed in is never read.
    core().Submit([end_stream] { end_stream(amqp_method_t{}); });
    return Error();
  }
  // In the waiting form the stream is ended on the IO thread when cancel-ok arrives, before this
  // call returns.
  return core().Call(ch_, AMQP_BASIC_CANCEL_METHOD, &m, {AMQP_BASIC_CANCEL_OK_METHOD}, end_stream);
}

std::shared_ptr<Handoff<Error>> AmqpChannel::NotifyClose(CloseListener listener) {
  std::shared_ptr<Handoff<Error>> notices = listener.notices;
  // If the channel has already closed, the listener is refused. The notice is then closed here
  // without a value and its waker notified, so a waiter sees the close at once instead of waiting
  // on a notice nothing will fill.
  if (!ch_->AddCloseListener(listener)) {
    notices->Close();
    if (listener.waker) listener.waker->Notify();
  }
  return notices;
}

// Settling through the handle uses the same settler as the messages received on the channel, so
// both paths share its weak references and its logging of lost settlements.
Error AmqpChannel::Ack(uint64_t tag, bool multiple) { return ch_->settler()->Ack(tag, multiple); }
Error AmqpChannel::Nack(uint64_t tag, bool multiple, bool requeue) {
  return ch_->settler()->Nack(tag, multiple, requeue);
}
Error AmqpChannel::Reject(uint64_t tag, bool requeue) {
  return ch_->settler()->Reject(tag, requeue);
}

}  // namespace skelvar::queue::amqp
