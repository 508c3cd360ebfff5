#include "queue/amqp/uri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skelvar::queue {
namespace {

struct UriCase {
  const char* uri;
  bool tls;
  const char* host;
  int port;
  bool has_userinfo;
  const char* user;
  const char* password;
  const char* vhost;
};

TEST(AmqpUriTest, ParsesPartsAndDefaults) {
  const UriCase cases[] = {
      {"amqp://u:p@broker:1234/prod", false, "broker", 1234, true, "u", "p", "prod"},
      {"amqp://broker", false, "broker", 5672, false, "", "", "/"},
      {"amqps://broker", true, "broker", 5671, false, "", "", "/"},
      {"AMQP://broker/", false, "broker", 5672, false, "", "", "/"},
      {"amqp://broker/%2f", false, "broker", 5672, false, "", "", "/"},
      {"amqp://", false, "localhost", 5672, false, "", "", "/"},
      {"amqp://broker:", false, "broker", 5672, false, "", "", "/"},
      {"amqp://u%40x:p%3Ab%23@[::1]:5673/a%2Fb", false, "::1", 5673, true, "u@x", "p:b#", "a/b"},
      {"amqp://user@broker", false, "broker", 5672, true, "user", "", "/"},
      {"amqp://broker/vh?heartbeat=5#frag", false, "broker", 5672, false, "", "", "vh"},
  };
  for (const UriCase& c : cases) {
    SCOPED_TRACE(c.uri);
    auto parsed = amqp::ParseAmqpURI(c.uri);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(parsed->tls, c.tls);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->has_userinfo, c.has_userinfo);
    EXPECT_EQ(parsed->username, c.user);
    EXPECT_EQ(parsed->password, c.password);
    EXPECT_EQ(parsed->vhost, c.vhost);
  }
}

TEST(AmqpUriTest, RefusesBadUrisWithoutShowingThePassword) {
  const struct {
    const char* uri;
    const char* error;
  } cases[] = {
      {"http://broker", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"broker:5672", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"amqp://bro ker", "URI must not contain whitespace"},
      {"amqp://broker\t", "URI must not contain whitespace"},
      {"amqp://u:hunter2@broker:abc", "invalid port \":abc\" after host"},
      {"amqp://u:hunter2@broker:99999", "invalid port \":99999\" after host"},
      {"amqp://u:hunter2%zz@broker", "invalid URL escape in the password of the URI"},
      {"amqps://u:hunter2@[::1", "missing ']' in host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto parsed = amqp::ParseAmqpURI(c.uri);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text(), c.error);
    EXPECT_EQ(parsed.error().text().find("hunter2"), std::string::npos);
  }
}

// A list is parsed whole, in order, as its lone URIs are; the first refusal is the error.
TEST(AmqpUriTest, ListParsesEveryEntryOrRefusesTheFirstBadOne) {
  const struct {
    const char* list;
    std::vector<std::string> addresses;  // empty: refused
    const char* error;
  } cases[] = {
      {"amqp://a:1", {"a:1"}, ""},
      {" amqp://u:p@a:1/v\tamqps://b  amqp://[::1]:3 ", {"a:1", "b:5671", "[::1]:3"}, ""},
      // Nothing (or blanks only) parses as the one empty URI did before lists.
      {"", {}, "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {" \t ", {}, "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"amqp://a amqp://u:hunter2@b:99999 http://c", {}, "invalid port \":99999\" after host"},
      {"amqp://a http://c amqp://u:hunter2@b:99999",
       {},
       "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"amqp://a\namqp://b", {}, "URI must not contain whitespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto parsed = amqp::ParseAmqpURIList(c.list);
    if (c.addresses.empty()) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    std::vector<std::string> addresses;
    for (const amqp::AmqpURI& uri : *parsed) addresses.push_back(uri.Address());
    EXPECT_EQ(addresses, c.addresses);
  }
  auto first = amqp::ParseAmqpURIList("amqp://u:p@a:1/v amqp://b");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)[0].username, "u");
  EXPECT_EQ((*first)[0].vhost, "v");
  EXPECT_FALSE((*first)[1].has_userinfo);
}

TEST(AmqpUriTest, AddressBracketsIpv6) {
  EXPECT_EQ(amqp::ParseAmqpURI("amqp://[::1]:1")->Address(), "[::1]:1");
  EXPECT_EQ(amqp::ParseAmqpURI("amqp://h")->Address(), "h:5672");
}

}  // namespace
}  // namespace skelvar::queue
