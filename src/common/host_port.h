// `SplitHostPort` and `JoinHostPort`, the one reader and the one writer of "host:port" with
// its "[v6]:port" bracket form: the listen address of the HTTP front, the authority of an AMQP
// URI, the host of a URL a flag names, the addresses the front writes in its logs. The readers
// differ in what they then ask of the port and in the texts of their errors, which users and
// tests compare byte for byte; so the texts come from the caller, and the caller judges the
// port. Thread-safe: no state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skelvar {

// The parts of an address; views into the text split.
struct HostPortParts {
  std::string_view host;  // without the brackets of "[v6]"
  // What follows the ':' after the host; none when there is no such ':'.
  std::optional<std::string_view> port;
  bool bracketed = false;  // the host was written "[...]"
};

struct HostPortRules {
  // Which ']' ends a bracketed host: the first (net.SplitHostPort) or the last (the host
  // parser of net/url, which lets a zone hold one).
  bool last_bracket = false;
  // Required. The error for a '[' that no ']' closes.
  std::function<Error()> missing_bracket;
  // Required. The error for text after the ']' that is not ":port"; `after` is that text.
  std::function<Error(std::string_view after)> after_bracket;
};

// Splits "host:port", "host", "[v6]:port" or "[v6]". Without brackets the port is what
// follows the last ':', so a bare IPv6 literal splits too: a caller that refuses it checks the
// host for a ':'.
Result<HostPortParts> SplitHostPort(std::string_view address, const HostPortRules& rules);

// "host:port", or "[host]:port" when the host holds a ':' (an IPv6 literal), as Go's
// net.JoinHostPort writes it.
std::string JoinHostPort(std::string_view host, int port);

}  // namespace skelvar
