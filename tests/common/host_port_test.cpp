/*
 * Checks SplitHostPort, which splits an address at its last colon or around a bracketed host and
 * reports bad brackets through error hooks in HostPortRules, and JoinHostPort, which brackets any
 * host containing a colon; every joined form must split back to its parts.
 */
#include "common/host_port.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace skelvar {
namespace {

// Each hook names itself and what it was given.
HostPortRules Rules(bool last_bracket) {
  // The hooks build the errors, so each case can check which hook ran and what it received.
  return {.last_bracket = last_bracket,
          .missing_bracket = [] { return Error::New("missing ]"); },
          .after_bracket =
              [](std::string_view after) { return Error::New(fmt::format("after {}", after)); }};
}

// With last_bracket false the first ']' ends the host and the rest must be empty or start with
// ':', else after_bracket gets that rest; with it true the last ']' ends the host, so "[a]:1]"
// gives host "a]:1" and no port.
TEST(SplitHostPort, SplitsEveryFormAndGivesTheCallersErrors) {
  struct Case {
    std::string_view address;
    bool last_bracket;
    std::string_view host;
    std::optional<std::string_view> port;
    bool bracketed;
    std::string_view error;  // the error text the rules built; empty when it splits
  };
  const Case cases[] = {
      {"h:80", false, "h", "80", false, ""},
      {"h", false, "h", std::nullopt, false, ""},
      {"h:", false, "h", "", false, ""},
      {":80", false, "", "80", false, ""},
      {"", false, "", std::nullopt, false, ""},
      {"h:port", false, "h", "port", false, ""},  // the caller judges the port
      {"a:b:c", false, "a:b", "c", false, ""},    // the last colon; the caller judges the host
      {"::1", false, ":", "1", false, ""},
      {"[::1]:80", false, "::1", "80", true, ""},
      {"[::1]", false, "::1", std::nullopt, true, ""},
      {"[::1]:", false, "::1", "", true, ""},
      {"[]:80", false, "", "80", true, ""},
      {"[fe80::1%25en0]:9", false, "fe80::1%25en0", "9", true, ""},
      {"[::1", false, "", std::nullopt, false, "missing ]"},
      {"[", true, "", std::nullopt, false, "missing ]"},
      {"[::1]x", false, "", std::nullopt, false, "after x"},
      {"[::1]80", false, "", std::nullopt, false, "after 80"},
      // Which ']' ends the host.
      {"[::1]]:80", false, "", std::nullopt, false, "after ]:80"},
      {"[::1]]:80", true, "::1]", "80", true, ""},
      {"[a]b]", false, "", std::nullopt, false, "after b]"},
      {"[a]b]", true, "a]b", std::nullopt, true, ""},
      {"[a]:1]", true, "a]:1", std::nullopt, true, ""},
  };
  for (const Case& c : cases) {
    Result<HostPortParts> got = SplitHostPort(c.address, Rules(c.last_bracket));
    const std::string name = fmt::format("{} (last bracket: {})", c.address, c.last_bracket);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << name;
      EXPECT_EQ(got.error().text(), c.error) << name;
      continue;
    }
    // The streamed error text is read only if the assertion fails.
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().text();
    EXPECT_EQ(got->host, c.host) << name;
    EXPECT_EQ(got->port, c.port) << name;
    EXPECT_EQ(got->bracketed, c.bracketed) << name;
  }
}

// Ports 0 and 65535 test both ends of the range, and a zoned IPv6 host keeps its zone inside the
// brackets.
TEST(JoinHostPort, BracketsHostsWithAColonAndSplitsBack) {
  struct Case {
    std::string_view host;
    int port;
    std::string_view want;
  };
  const Case cases[] = {
      {"h", 80, "h:80"},
      {"127.0.0.1", 9090, "127.0.0.1:9090"},
      {"", 5672, ":5672"},
      {"::1", 443, "[::1]:443"},
      {"::ffff:10.0.0.1", 0, "[::ffff:10.0.0.1]:0"},
      {"fe80::1%eth0", 65535, "[fe80::1%eth0]:65535"},
  };
  for (const Case& c : cases) {
    const std::string joined = JoinHostPort(c.host, c.port);
    EXPECT_EQ(joined, c.want);
    // Splitting with first-']' rules must give back the host and the port's decimal text.
    Result<HostPortParts> back = SplitHostPort(joined, Rules(false));
    ASSERT_TRUE(back.ok()) << joined;
    EXPECT_EQ(back->host, c.host) << joined;
    EXPECT_EQ(back->port, std::to_string(c.port)) << joined;
  }
}

}  // namespace
}  // namespace skelvar
