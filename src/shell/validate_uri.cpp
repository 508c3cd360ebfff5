/*
 * Parses a request URI strictly and checks its scheme. Parse refuses control bytes, splits off the
 * scheme and the query, then either keeps an opaque rest or hands the authority to ParseAuthority
 * and ParseHost and unescapes the path. Each part is percent-decoded by Unescape under rules that
 * ShouldEscape sets for its mode. ParseRequestURI prefixes errors with the quoted input, and
 * ValidateURI then accepts only http and https.
 */
#include "shell/validate_uri.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/ascii.h"
#include "common/host_port.h"
#include "common/percent_decode.h"
#include "common/strings.h"

namespace skelvar::shell {

namespace {

enum class Mode { kHost, kZone, kPath, kUserPassword };

// Whether `c` would have to be escaped in that part of a URI (net/url's shouldEscape for
// the modes parsing needs).
bool ShouldEscape(unsigned char c, Mode mode) {
  if (ascii::IsAlnum(static_cast<char>(c))) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // In a path, only '?' among these reserved characters needs escaping; in userinfo, '@', '/',
      // '?' and ':' do. In host and zone modes, the ones not let through above ('/', '?', '@') do.
      if (mode == Mode::kPath) return c == '?';
      if (mode == Mode::kUserPassword) return c == '@' || c == '/' || c == '?' || c == ':';
      return true;
    default:
      return true;
  }
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  auto bad_escape = [](std::string_view escape) {
    return Error::New("invalid URL escape " + GoQuote(escape));
  };
  PercentDecodeRules rules{.malformed = bad_escape};
  if (mode == Mode::kHost) {
    // In a host only non-ASCII bytes may be escaped (and %25 before an IPv6 zone).
    rules.escaped = [bad_escape](std::string_view escape, unsigned char byte) {
      // Example: "%41" decodes to a byte below 0x80 and fails, while "%C3" passes; "%25" passes so
      // that a zone can start.
      if (byte < 0x80 && escape != "%25") return bad_escape(escape);
      return Error();
    };
  } else if (mode == Mode::kZone) {
    rules.escaped = [bad_escape](std::string_view escape, unsigned char byte) {
      // An escape in a zone passes when it is "%25", a space, or a byte a host may hold literally:
      // "%2F" fails, while "%20" and "%41" pass.
      if (escape != "%25" && byte != ' ' && ShouldEscape(byte, Mode::kHost))
        return bad_escape(escape);
      return Error();
    };
  }
  if (mode == Mode::kHost || mode == Mode::kZone) {
    // Literal bytes from 0x80 up pass unchecked; ASCII bytes must be ones the mode keeps literal,
    // so a host "a{b}" fails on '{'.
    rules.literal = [mode](char c) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x80 && ShouldEscape(byte, mode))
        return Error::New("invalid character " + GoQuote(std::string_view(&c, 1)) +
                          " in host name");
      return Error();
    };
  }
  return PercentDecode(s, rules);
}

Result<std::string> ParseHost(std::string_view host) {
  auto invalid_port = [](std::string_view colon_port) {
    return Error::New(fmt::format("invalid port {} after host", GoQuote(colon_port)));
  };
  Result<HostPortParts> parts =
      SplitHostPort(host, {.last_bracket = true,
                           .missing_bracket = [] { return Error::New("missing ']' in host"); },
                           .after_bracket = invalid_port});
  if (!parts.ok()) return parts.error();
  // all_of is true for an empty range, so an empty port passes; "host:8a" fails with an
  // invalid-port error naming ":8a".
  if (parts->port && !std::all_of(parts->port->begin(), parts->port->end(), ascii::IsDigit))
    return invalid_port(":" + std::string(*parts->port));
  if (parts->bracketed) {
    // For "[fe80::1%25en0]:80", with `host` being "fe80::1%25en0" (13 bytes), i is 14. Searching
    // host.substr(0, i) keeps a "%25" in the port text from being taken as a zone.
    const size_t i = parts->host.size() + 1;  // the ']'
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1.ok()) return h1.error();
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2.ok()) return h2.error();
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3.ok()) return h3.error();
      // The three parts decode as host, zone and host, so the example becomes "[fe80::1%en0]:80".
      return *h1 + *h2 + *h3;
    }
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (ascii::IsAlnum(static_cast<char>(c))) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<std::string> ParseAuthority(std::string_view authority) {
  // rfind makes the last '@' end the userinfo, so "a@b@host" has userinfo "a@b", which
  // ValidUserinfo accepts.
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok() || at == std::string_view::npos) return host;
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  size_t colon = userinfo.find(':');
  // User and password are only checked by unescaping; their decoded values are dropped, as
  // RequestURI holds no userinfo.
  auto user = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!user.ok()) return user.error();
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password.ok()) return password.error();
  }
  return host;
}

// Splits off a leading "scheme:"; a text that does not start like a scheme has none.
Result<std::pair<std::string, std::string_view>> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); i++) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (ascii::IsAlpha(static_cast<char>(c))) continue;
    if (ascii::IsDigit(static_cast<char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      return std::pair<std::string, std::string_view>{std::string(raw.substr(0, i)),
                                                      raw.substr(i + 1)};
    }
    return std::pair<std::string, std::string_view>{"", raw};
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

Result<RequestURI> Parse(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < ' ' || c == 0x7f) return Error::New("net/url: invalid control character in URL");
  }
  if (raw.empty()) return Error::New("empty url");
  RequestURI uri;
  if (raw == "*") {
    uri.path = "*";
    return uri;
  }
  auto scheme = GetScheme(raw);
  if (!scheme.ok()) return scheme.error();
  uri.scheme = scheme->first;
  uri.scheme = ascii::Lower(uri.scheme);
  std::string_view rest = scheme->second;
  // A single trailing '?' is dropped and leaves no query. Otherwise the text after the first '?'
  // becomes the raw query, so "/a?b?c" gives path "/a" and query "b?c".
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    uri.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without a leading '/', only a scheme makes the text valid, as an opaque URI: "mailto:x" keeps
  // path "x" unescaped, while "x/y" alone fails.
  if (rest.empty() || rest[0] != '/') {
    if (!uri.scheme.empty()) {
      uri.path = std::string(rest);  // opaque
      return uri;
    }
    return Error::New("invalid URI for request");
  }
  if (!uri.scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto host = ParseAuthority(authority);
    if (!host.ok()) return host.error();
    uri.host = *host;
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path.ok()) return path.error();
  uri.path = *path;
  return uri;
}

}  // namespace

Result<RequestURI> ParseRequestURI(std::string_view text) {
  auto uri = Parse(text);
  if (!uri.ok()) {
    return Error::Wrap(fmt::format("parse {}: {}", GoQuote(text), uri.error().text()), uri.error());
  }
  return uri;
}

Error ValidateURI(std::string_view text) {
  auto uri = ParseRequestURI(text);
  if (!uri.ok()) {
    return Error::Wrap("invalid URI format: " + uri.error().text(), uri.error());
  }
  // A bare path parses with an empty scheme and so ends here as "unsupported scheme: " with
  // nothing after it.
  if (uri->scheme == "http" || uri->scheme == "https") return Error();
  return Error::New("unsupported scheme: " + uri->scheme);
}

}  // namespace skelvar::shell
