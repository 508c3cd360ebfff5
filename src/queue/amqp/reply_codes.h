// The AMQP 0-9-1 reply codes that the client and the consumer tell apart, by name. The
// client's errors carry them (Error::code()); callers compare against these, never against
// bare numbers. Constants only.
#pragma once

namespace skelvar::queue::amqp {

inline constexpr int kReplySuccess = 200;
// Soft errors: the broker closes the channel and the connection stays open.
inline constexpr int kContentTooLarge = 311;
inline constexpr int kNoRoute = 312;
inline constexpr int kNoConsumers = 313;
inline constexpr int kAccessRefused = 403;
inline constexpr int kNotFound = 404;
inline constexpr int kResourceLocked = 405;
inline constexpr int kPreconditionFailed = 406;  // e.g. a queue that exists with other settings
// Hard errors: the connection ends.
inline constexpr int kConnectionForced = 320;  // closed from the management side, or a shutdown
inline constexpr int kFrameError = 501;        // also what a transport failure is reported as
inline constexpr int kChannelError = 504;      // also the client's refusal on a closed channel

// True for the reply codes that close a channel only; every other code ends the connection.
constexpr bool ClosesChannelOnly(int code) {
  switch (code) {
    case kContentTooLarge:
    case kNoRoute:
    case kNoConsumers:
    case kAccessRefused:
    case kNotFound:
    case kResourceLocked:
    case kPreconditionFailed:
      return true;
    default:
      return false;
  }
}

}  // namespace skelvar::queue::amqp
