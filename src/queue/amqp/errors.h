// The AMQP client's errors as values: the broker's exceptions and the client's own refusals,
// with the texts and kinds callers test. Pure functions: safe from any thread.
#pragma once

#include <string>

#include "common/error.h"

namespace skelvar::queue::amqp {

// The client's error for an exception from the broker: "Exception (%d) Reason: %q", kind
// kAmqpClosed, code = reply code.
Error AmqpException(int code, const std::string& reason);
// The client's error for an operation on a closed channel or connection.
Error ErrClosed();
// A broker step (dial, login, channel, set-up, registration) given up because the service
// is stopping.
Error ErrStopping();
// The client's error for settling a message that carries no channel.
Error ErrDeliveryNotInitialized();
// The reply text of an AMQP exception (what "connection closed: %v" shows).
std::string ExceptionReason(const Error& error);

}  // namespace skelvar::queue::amqp
