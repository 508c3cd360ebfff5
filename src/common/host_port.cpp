/*
 * Splits an address on its brackets or its last ':' into views of the input, with error texts
 * supplied by the caller's rules, and joins a host and port, bracketing a host that holds a ':'.
 */
#include "common/host_port.h"

#include <fmt/format.h>

namespace skelvar {

Result<HostPortParts> SplitHostPort(std::string_view address, const HostPortRules& rules) {
  HostPortParts parts;
  if (address.starts_with('[')) {
    // For "[a]b]:1", the last ']' gives host "a]b" and port "1"; the first gives host "a" and
    // passes "b]:1" to after_bracket.
    const size_t close = rules.last_bracket ? address.rfind(']') : address.find(']');
    if (close == std::string_view::npos) return rules.missing_bracket();
    parts.bracketed = true;
    parts.host = address.substr(1, close - 1);
    std::string_view after = address.substr(close + 1);
    if (after.empty()) return parts;
    if (!after.starts_with(':')) return rules.after_bracket(after);
    parts.port = after.substr(1);
    return parts;
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    parts.host = address;
    return parts;
  }
  parts.host = address.substr(0, colon);
  parts.port = address.substr(colon + 1);
  return parts;
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace skelvar
