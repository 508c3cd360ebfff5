#include "queue/amqp/errors.h"

#include <fmt/format.h>

#include "common/strings.h"
#include "queue/amqp/reply_codes.h"

namespace skelvar::queue::amqp {

namespace {

constexpr const char* kNotOpenText = "channel/connection is not open";

}  // namespace

Error AmqpException(int code, const std::string& reason) {
  // The reason rides along as the cause so that callers can show it alone.
  return Error::Wrap(fmt::format("Exception ({}) Reason: {}", code, GoQuote(reason)),
                     Error::New(reason), ErrorKind::kAmqpClosed, code);
}

Error ErrClosed() {
  // The text of a broker exception, but the kind of a refusal by this side.
  return Error::Wrap(fmt::format("Exception ({}) Reason: {}", kChannelError, GoQuote(kNotOpenText)),
                     Error::New(kNotOpenText), ErrorKind::kChannelClosed, kChannelError);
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
