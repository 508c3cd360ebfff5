// Where the broker credentials come from when the URI has none: the dial reads these
// variables, and the service keeps them out of what its executables see. Constants only.
#pragma once

namespace skelvar::queue::amqp {

// A URI without user information logs in with these (no credentials are built in). When
// the user variable is unset the dial fails before any connection is made.
inline constexpr const char* kAmqpUserEnv = "SKELVAR_AMQP_USER";
inline constexpr const char* kAmqpPasswordEnv = "SKELVAR_AMQP_PASSWORD";

}  // namespace skelvar::queue::amqp
