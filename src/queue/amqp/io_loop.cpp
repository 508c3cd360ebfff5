// The IO thread's side of the connection core: the loop that reads every frame and runs
// the queued requests, the dispatch of frames to waiters, streams and listeners, and the
// end of channels and of the connection.
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "logging/logger.h"
#include "queue/amqp/core.h"

namespace skelvar::queue::amqp {

void Core::Run() {
  try {
    Loop();
  } catch (const std::exception& e) {
    // The connection cannot be trusted past this point: end it as a transport failure
    // would, so that every waiter and listener is released.
    Error reason =
        Error::New(fmt::format("AMQP connection thread: unexpected exception: {}", e.what()),
                   ErrorKind::kAmqp);
    log::Errorf("{}", reason);
    try {
      Shutdown(reason);
    } catch (...) {
    }
    Finish();
  }
}

bool Core::Send(uint16_t channel, amqp_method_number_t method, void* args) {
  int rc = amqp_send_method(conn, channel, method, args);
  if (rc != AMQP_STATUS_OK) {
    Shutdown(IoError(rc));
    return false;
  }
  return true;
}

void Core::RunRequests() {
  wake_pending_.store(false);
  uint64_t drained;
  ssize_t n = read(wake_fd_, &drained, sizeof drained);
  (void)n;
  std::deque<std::function<void()>> batch;
  {
    MutexLock lock(&mu_);
    batch.swap(requests_);
  }
  for (auto& fn : batch) fn();
}

void Core::Loop() {
  pollfd fds[2] = {{sockfd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  const auto silence_limit = std::chrono::seconds(heartbeat_ > 0 ? 2 * heartbeat_ : 0);
  while (!done) {
    RunRequests();
    if (done) break;
    // Read every frame at hand; rabbitmq-c also sends a heartbeat here when one is due.
    for (int budget = 0; !done; ++budget) {
      amqp_frame_t frame;
      timeval zero{0, 0};
      int rc = amqp_simple_wait_frame_noblock(conn, &frame, &zero);
      if (rc == AMQP_STATUS_TIMEOUT) break;
      if (rc != AMQP_STATUS_OK) {
        Shutdown(IoError(rc));
        break;
      }
      last_input = AmqpClock::now();
      Dispatch(frame);
      amqp_maybe_release_buffers_on_channel(conn, frame.channel);
      // Keep settlements flowing while a long burst of deliveries is read.
      if (budget % 64 == 63 && wake_pending_.load()) RunRequests();
    }
    if (done) break;
    if (heartbeat_ > 0 && AmqpClock::now() - last_input > silence_limit) {
      Shutdown(IoError(AMQP_STATUS_HEARTBEAT_TIMEOUT));
      break;
    }
    fds[0].revents = fds[1].revents = 0;
    int n = poll(fds, 2, 1000);
    if (n < 0 && errno != EINTR) {
      Shutdown(IoError(AMQP_STATUS_SOCKET_ERROR));
      break;
    }
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) last_input = AmqpClock::now();
  }
  Finish();
}

void Core::Finish() {
  // Whatever was queued after the end fails with the closed error.
  std::deque<std::function<void()>> rest;
  {
    MutexLock lock(&mu_);
    closed_ = true;
    rest.swap(requests_);
  }
  for (auto& fn : rest) fn();
  // Close the socket now: the broker sees the connection end even if the handles live on.
  amqp_destroy_connection(conn);
  conn = nullptr;
}

void Core::Dispatch(const amqp_frame_t& frame) {
  if (frame.channel == 0) {
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    switch (frame.payload.method.id) {
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
        Error reason = AmqpException(m->reply_code, BytesToString(m->reply_text));
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        Shutdown(closing ? Error() : reason);
        return;
      }
      case AMQP_CONNECTION_CLOSE_OK_METHOD:
        if (closing) Shutdown(Error());
        return;
      default:
        return;  // blocked/unblocked notices change nothing for a consumer
    }
  }
  auto it = channels.find(frame.channel);
  if (it == channels.end()) return;
  std::shared_ptr<ChannelState> keep = it->second;
  ChannelState& ch = *keep;
  switch (frame.frame_type) {
    case AMQP_FRAME_METHOD:
      DispatchMethod(ch, frame);
      return;
    case AMQP_FRAME_HEADER: {
      if (!ch.assembling || ch.have_header) return;
      ch.have_header = true;
      ch.body_size = frame.payload.properties.body_size;
      ch.partial.properties = MessageProperties(
          *static_cast<amqp_basic_properties_t*>(frame.payload.properties.decoded));
      ch.partial.body.reserve(ch.body_size);
      break;
    }
    case AMQP_FRAME_BODY: {
      if (!ch.assembling || !ch.have_header) return;
      const amqp_bytes_t& part = frame.payload.body_fragment;
      ch.partial.body.append(static_cast<const char*>(part.bytes), part.len);
      break;
    }
    default:
      return;
  }
  if (ch.assembling && ch.have_header && ch.partial.body.size() >= ch.body_size) {
    ch.assembling = false;
    ch.have_header = false;
    auto consumer = ch.consumers.find(ch.partial.consumer_tag);
    // Nothing is handed over once this side has started to close.
    if (consumer != ch.consumers.end() && !closing) {
      consumer->second->Push(std::move(ch.partial));
    }
    ch.partial = ReceivedMessage();
  }
}

void Core::DispatchMethod(ChannelState& ch, const amqp_frame_t& frame) {
  const amqp_method_t& method = frame.payload.method;
  switch (method.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
      auto* m = static_cast<amqp_basic_deliver_t*>(method.decoded);
      ch.assembling = true;
      ch.have_header = false;
      ch.body_size = 0;
      ch.partial = ReceivedMessage();
      ch.partial.settler = ch.settler();
      ch.partial.consumer_tag = BytesToString(m->consumer_tag);
      ch.partial.delivery_tag = m->delivery_tag;
      ch.partial.redelivered = m->redelivered;
      ch.partial.exchange = BytesToString(m->exchange);
      ch.partial.routing_key = BytesToString(m->routing_key);
      return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* m = static_cast<amqp_channel_close_t*>(method.decoded);
      Error reason = AmqpException(m->reply_code, BytesToString(m->reply_text));
      amqp_channel_close_ok_t ok{};
      if (!Send(ch.id(), AMQP_CHANNEL_CLOSE_OK_METHOD, &ok)) return;
      CloseChannel(ch, reason);
      return;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      // The broker cancelled the consumer (its queue was deleted, for instance).
      auto* m = static_cast<amqp_basic_cancel_t*>(method.decoded);
      std::string tag = BytesToString(m->consumer_tag);
      if (!m->nowait) {
        amqp_basic_cancel_ok_t ok{};
        ok.consumer_tag = m->consumer_tag;
        if (!Send(ch.id(), AMQP_BASIC_CANCEL_OK_METHOD, &ok)) return;
      }
      auto it = ch.consumers.find(tag);
      if (it != ch.consumers.end()) it->second->End(Error());
      return;
    }
    case AMQP_CHANNEL_FLOW_METHOD: {
      auto* m = static_cast<amqp_channel_flow_t*>(method.decoded);
      amqp_channel_flow_ok_t ok{};
      ok.active = m->active;
      Send(ch.id(), AMQP_CHANNEL_FLOW_OK_METHOD, &ok);
      return;
    }
    case AMQP_BASIC_ACK_METHOD:
    case AMQP_BASIC_NACK_METHOD:
    case AMQP_BASIC_RETURN_METHOD:
      return;  // publisher confirms and returns: this client does not publish
    default:
      break;
  }
  if (ch.calls.empty()) return;
  PendingCall call = std::move(ch.calls.front());
  ch.calls.pop_front();
  bool expected = false;
  for (amqp_method_number_t id : call.replies) expected = expected || id == method.id;
  if (!expected) {
    call.waiter->Finish(
        Error::New(fmt::format("unexpected reply {} from the broker", amqp_method_name(method.id)),
                   ErrorKind::kAmqp));
    return;
  }
  if (call.on_reply) call.on_reply(method);
  call.waiter->Finish(Error());
}

void Core::CloseChannel(ChannelState& ch, const Error& reason) {
  ch.MarkClosed();
  Error call_error = reason ? reason : ErrClosed();
  for (PendingCall& call : ch.calls) call.waiter->Finish(call_error);
  ch.calls.clear();
  std::vector<CloseListener> listeners = ch.TakeCloseListeners();
  for (CloseListener& l : listeners) {
    if (reason) l.notices->TrySend(reason);
    l.notices->Close();
    if (l.waker) l.waker->Notify();
  }
  for (auto& [tag, stream] : ch.consumers) stream->Lose(reason);
  ch.consumers.clear();
  ch.assembling = false;
  channels.erase(ch.id());
}

void Core::Shutdown(const Error& reason) {
  if (done) return;
  done = true;
  // Closed before any waiter is released, so that a caller woken by the reason already
  // sees the connection closed.
  {
    MutexLock lock(&mu_);
    closed_ = true;
  }
  std::vector<std::shared_ptr<ChannelState>> all;
  for (auto& [id, ch] : channels) all.push_back(ch);
  for (auto& ch : all) CloseChannel(*ch, reason);
  if (close_waiter) close_waiter->Finish(Error());
}

}  // namespace skelvar::queue::amqp
