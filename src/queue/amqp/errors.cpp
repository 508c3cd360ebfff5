#include "queue/amqp/errors.h"

#include <fmt/format.h>

#include "common/strings.h"

namespace skelvar::queue::amqp {

Error AmqpException(int code, const std::string& reason) {
  // The reason rides along as the cause so that callers can show it alone.
  return Error::Wrap(fmt::format("Exception ({}) Reason: {}", code, GoQuote(reason)),
                     Error::New(reason), ErrorKind::kAmqpClosed, code);
}

Error ErrClosed() {
  return Error::Wrap(
      fmt::format("Exception (504) Reason: {}", GoQuote("channel/connection is not open")),
      Error::New("channel/connection is not open"), ErrorKind::kChannelClosed, 504);
}

Error ErrStopping() { return Error::New("the exporter is stopping", ErrorKind::kAmqp); }

Error ErrDeliveryNotInitialized() {
  return Error::New("delivery not initialized", ErrorKind::kAmqp);
}

std::string ExceptionReason(const Error& error) {
  if (error.kind() == ErrorKind::kAmqpClosed || error.kind() == ErrorKind::kChannelClosed) {
    return error.cause().text();
  }
  return error.text();
}

}  // namespace skelvar::queue::amqp
