/*
 * Parses AMQP URIs into AmqpURI values in a fixed order. Whitespace is rejected first, then the
 * scheme sets TLS and the default port, any query or fragment is cut off, and the authority after
 * "//" is split off. User information, host and port come from the authority, and the virtual host
 * from the path. Every step writes into one AmqpURI and stops at its first error, of kind kAmqp.
 * The list form parses blank-separated entries and stops at the first failure.
 */
#include "queue/amqp/uri.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/ascii.h"
#include "common/host_port.h"
#include "common/percent_decode.h"
#include "common/strings.h"

namespace skelvar::queue::amqp {

namespace {

// None of these texts may quote the URI itself: it can hold a password.
constexpr std::string_view kErrWhitespace = "URI must not contain whitespace";
constexpr std::string_view kErrScheme = "AMQP scheme must be either 'amqp://' or 'amqps://'";

// The error names only the part of the URI that held the bad escape, never the text itself.
Result<std::string> PercentDecode(std::string_view text, std::string_view part) {
  auto malformed = [part](std::string_view) {
    return Error::New(fmt::format("invalid URL escape in the {} of the URI", part),
                      ErrorKind::kAmqp);
  };
  return skelvar::PercentDecode(text, {.malformed = malformed});
}

// Sets the scheme's TLS flag and default port; what follows the scheme's colon.
Result<std::string_view> ParseScheme(std::string_view uri, AmqpURI& out) {
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return Error::New(std::string(kErrScheme), ErrorKind::kAmqp);
  const std::string scheme = ascii::Lower(uri.substr(0, colon));
  if (scheme == "amqp") {
    out.port = 5672;
  } else if (scheme == "amqps") {
    out.tls = true;
    out.port = 5671;
  } else {
    return Error::New(std::string(kErrScheme), ErrorKind::kAmqp);
  }
  return uri.substr(colon + 1);
}

// Takes the user information off `authority`, decoded into `out`.
Error ParseUserInfo(std::string_view& authority, AmqpURI& out) {
  // The last '@' is taken, so "a@b:c@host" gives user information "a@b:c" and host "host". A
  // trailing "u@" still sets has_userinfo, with an empty user name.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return Error();
  out.has_userinfo = true;
  std::string_view userinfo = authority.substr(0, at);
  authority.remove_prefix(at + 1);
  // Only the first ':' splits, so "u:p:q" gives user "u" and password "p:q". Without a ':' the
  // password stays empty.
  size_t sep = userinfo.find(':');
  auto user = PercentDecode(userinfo.substr(0, sep), "user name");
  if (!user.ok()) return user.error();
  out.username = std::move(*user);
  if (sep != std::string_view::npos) {
    auto password = PercentDecode(userinfo.substr(sep + 1), "password");
    if (!password.ok()) return password.error();
    out.password = std::move(*password);
  }
  return Error();
}

// Splits `authority` (user information gone) into the host, brackets removed, and the
// port text after it, empty when none.
Error SplitHostPort(std::string_view authority, std::string_view& host, std::string_view& port) {
  auto missing_bracket = [] { return Error::New("missing ']' in host", ErrorKind::kAmqp); };
  auto after_bracket = [](std::string_view after) {
    return Error::New(fmt::format("invalid port {} after host", GoQuote(after)), ErrorKind::kAmqp);
  };
  Result<HostPortParts> parts = skelvar::SplitHostPort(
      authority, {.missing_bracket = missing_bracket, .after_bracket = after_bracket});
  if (!parts.ok()) return parts.error();
  host = parts->host;
  port = parts->port.value_or(std::string_view());
  return Error();
}

Result<int> ParsePort(std::string_view port) {
  // Five digits at most keeps stoi from overflowing. "65536" passes the digit check but fails the
  // range check, and "+80" fails the digit check.
  bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), ascii::IsDigit);
  int value = digits ? std::stoi(std::string(port)) : 0;
  if (!digits || value < 1 || value > 65535) {
    return Error::New(fmt::format("invalid port {} after host", GoQuote(":" + std::string(port))),
                      ErrorKind::kAmqp);
  }
  return value;
}

// The virtual host of `path`; `no_host`: the URI named no host.
Result<std::string> ParseVhost(std::string_view path, bool no_host) {
  if (path.empty()) return std::string("/");
  auto decoded = PercentDecode(path, "virtual host");
  if (!decoded.ok()) return decoded.error();
  std::string p = std::move(*decoded);
  if (p.front() != '/') return p;
  if (no_host && p.rfind("///", 0) == 0) return p.size() > 3 ? p.substr(3) : std::string("/");
  // "/vh" gives "vh". Both "/" and "//" give "/", because "//" drops one slash.
  return p.size() > 1 ? p.substr(1) : std::string("/");
}

}  // namespace

std::string AmqpURI::Address() const { return JoinHostPort(host, port); }

Result<AmqpURI> ParseAmqpURI(std::string_view uri) {
  if (uri.find_first_of(" \t\r\n\v\f") != std::string_view::npos) {
    return Error::New(std::string(kErrWhitespace), ErrorKind::kAmqp);
  }
  AmqpURI out;
  Result<std::string_view> rest = ParseScheme(uri, out);
  if (!rest.ok()) return rest.error();
  *rest = rest->substr(0, rest->find_first_of("?#"));  // query options and fragments are ignored

  std::string_view authority;
  std::string_view path = *rest;
  // Without "//" the whole rest is the path and the authority stays empty, so the host becomes
  // localhost.
  if (rest->substr(0, 2) == "//") {
    rest->remove_prefix(2);
    size_t slash = rest->find('/');
    authority = rest->substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : rest->substr(slash);
  }
  if (Error err = ParseUserInfo(authority, out)) return err;
  std::string_view host;
  std::string_view port;
  if (Error err = SplitHostPort(authority, host, port)) return err;
  if (!port.empty()) {
    Result<int> value = ParsePort(port);
    if (!value.ok()) return value.error();
    out.port = *value;
  }
  // host is checked for emptiness before it is replaced, because ParseVhost needs to know whether
  // the URI named a host.
  out.host = host.empty() ? "localhost" : std::string(host);
  Result<std::string> vhost = ParseVhost(path, host.empty());
  if (!vhost.ok()) return vhost.error();
  out.vhost = std::move(*vhost);
  return out;
}

Result<std::vector<AmqpURI>> ParseAmqpURIList(std::string_view list) {
  std::vector<std::string_view> words = ascii::SplitBlanks(list);
  // An empty or all-blank list still yields one entry, so it fails with the scheme error.
  if (words.empty()) words.emplace_back();
  std::vector<AmqpURI> uris;
  uris.reserve(words.size());
  for (std::string_view word : words) {
    auto uri = ParseAmqpURI(word);
    if (!uri.ok()) return uri.error();
    uris.push_back(std::move(*uri));
  }
  return uris;
}

}  // namespace skelvar::queue::amqp
