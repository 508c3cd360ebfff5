// AMQP URIs as the dial reads them: amqp or amqps, no whitespace, user information, host,
// port and virtual host percent-decoded, absent parts taken from the defaults. Plain values
// and pure functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace skelvar::queue::amqp {

struct AmqpURI {
  bool tls = false;           // scheme amqps
  std::string host;           // "localhost" when absent; IPv6 without brackets
  int port = 0;               // 5672 for amqp, 5671 for amqps when absent
  bool has_userinfo = false;  // the URI named a user (possibly empty)
  std::string username;
  std::string password;
  std::string vhost;  // "/" when absent

  // host:port with IPv6 hosts in brackets, as error texts show an address.
  std::string Address() const;
};

Result<AmqpURI> ParseAmqpURI(std::string_view uri);

// Parses every URI of a blank-separated list (ascii::SplitBlanks), in order; the first
// refusal is the error, so a bad entry fails every cycle and not only the ones that reach
// it. An empty list is parsed as one empty URI, which gives the same error as before lists.
Result<std::vector<AmqpURI>> ParseAmqpURIList(std::string_view list);

}  // namespace skelvar::queue::amqp
