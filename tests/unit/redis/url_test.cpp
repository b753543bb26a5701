#include <gtest/gtest.h>

#include <string_view>

#include "redis/client.hpp"

namespace velloran::redis {
namespace {

struct GoodURL {
  std::string_view name, url;
  bool tls;
  std::string_view host;
  int port;
  std::string_view username, password;
  int database;
  std::string_view display;
};

constexpr GoodURL kGood[] = {
    {"host and port", "redis://127.0.0.1:6379/0", false, "127.0.0.1", 6379, "", "", 0, "redis://127.0.0.1:6379/0"},
    {"defaults", "redis://cache.internal", false, "cache.internal", 6379, "", "", 0, "redis://cache.internal:6379/0"},
    {"empty path", "redis://cache/", false, "cache", 6379, "", "", 0, "redis://cache:6379/0"},
    {"tls", "rediss://cache.internal:6380/3", true, "cache.internal", 6380, "", "", 3,
     "rediss://cache.internal:6380/3"},
    {"password alone, escaped", "redis://:hunter2%40x@cache:7000/15", false, "cache", 7000, "", "hunter2@x", 15,
     "redis://cache:7000/15"},
    {"user and password", "redis://app:hunter2%3Ax%2F@cache/1", false, "cache", 6379, "app", "hunter2:x/", 1,
     "redis://cache:6379/1"},
    {"unescaped colon in password", "redis://app:hunter2:x@cache", false, "cache", 6379, "app", "hunter2:x", 0,
     "redis://cache:6379/0"},
    {"IPv6", "redis://[::1]:7000/2", false, "::1", 7000, "", "", 2, "redis://[::1]:7000/2"},
    {"upper-case scheme and host", "REDIS://Cache.Internal/4", false, "cache.internal", 6379, "", "", 4,
     "redis://cache.internal:6379/4"},
};

TEST(ParseURL, Accepted) {
  for (const GoodURL& c : kGood) {
    SCOPED_TRACE(c.name);
    auto e = parseURL(c.url);
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(e->tls, c.tls);
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->port, c.port);
    EXPECT_EQ(e->username, c.username);
    EXPECT_EQ(e->password, c.password);
    EXPECT_EQ(e->database, c.database);
    EXPECT_EQ(e->display(), c.display);
  }
}

struct BadURL {
  std::string_view name, url, wantText;
};

// Every password is "hunter2...": no error text may show any of it.
constexpr BadURL kBad[] = {
    {"other scheme", "http://:hunter2@cache:6379/0",
     "invalid redis URL: the scheme must be redis:// or rediss://, not \"http:\""},
    {"no authority", "redis:cache", "invalid redis URL: missing host"},
    {"empty host", "redis://:hunter2@/0", "invalid redis URL: missing host"},
    {"database above 15", "redis://:hunter2@cache/16",
     "invalid redis URL: the path must be the database number, 0 to 15 (redis://host:port/db)"},
    {"database not a number", "redis://cache/zero",
     "invalid redis URL: the path must be the database number, 0 to 15 (redis://host:port/db)"},
    {"negative database", "redis://cache/-1",
     "invalid redis URL: the path must be the database number, 0 to 15 (redis://host:port/db)"},
    {"path after the database", "redis://cache/0/1",
     "invalid redis URL: the path must be the database number, 0 to 15 (redis://host:port/db)"},
    {"query", "redis://cache/0?password=hunter2",
     "invalid redis URL: nothing may follow the database (no query or fragment)"},
    {"fragment", "redis://cache/0#x", "invalid redis URL: nothing may follow the database (no query or fragment)"},
    {"port 0", "redis://cache:0/0", "invalid redis URL: port 0"},
    {"port too large", "redis://cache:65536/0", "invalid redis URL: invalid port \":65536\" after host: above 65535"},
    {"user information without a colon", "redis://hunter2@cache/0",
     "invalid redis URL: user information without ':' (write redis://:password@host for a password alone, "
     "redis://user:password@host for an ACL user)"},
    {"user without password", "redis://app:@cache/0", "invalid redis URL: a user name without a password"},
    // An unescaped '/' ends the authority early: the rest of the password
    // lands in the port, then in the path; neither is ever echoed.
    {"slash in password, read as port", "redis://app:hunter2/x@cache/0",
     "invalid redis URL: malformed user information, host or port (details withheld: the URL carries "
     "credentials)"},
    {"slash in password, read as path", "redis://app:1/hunter2@cache",
     "invalid redis URL: the path must be the database number, 0 to 15 (redis://host:port/db)"},
    {"space in password", "redis://:hunter 2@cache/0",
     "invalid redis URL: malformed user information, host or port (details withheld: the URL carries "
     "credentials)"},
};

TEST(ParseURL, Refused) {
  for (const BadURL& c : kBad) {
    SCOPED_TRACE(c.name);
    auto e = parseURL(c.url);
    ASSERT_FALSE(e) << e->display();
    EXPECT_EQ(e.error().text(), c.wantText);
    EXPECT_EQ(e.error().text().find("hunter"), std::string::npos);
  }
}

}  // namespace
}  // namespace velloran::redis
