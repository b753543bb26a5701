#include "core/url.hpp"

#include <gtest/gtest.h>

namespace velloran::core {
namespace {

using Kind = URL::HostKind;

struct ParseCase {
  const char* in;
  // For a URL that parses (wantError empty):
  Kind kind;
  const char* host;
  const char* hostAndPort;
  int port;  // -1: no port
  const char* path;
  const char* wantError = "";  // the error's text
};

// Each row is read once; rows that parse are also written back with str()
// and read again to the same host.
const ParseCase kCases[] = {
    // A dotted IPv4 prefix followed by more host characters is a name.
    {"http://127.0.0.1.nip.io:8089/cb", Kind::Name, "127.0.0.1.nip.io", "127.0.0.1.nip.io:8089", 8089, "/cb"},
    {"https://10.0.0.5.sslip.io:8443", Kind::Name, "10.0.0.5.sslip.io", "10.0.0.5.sslip.io:8443", 8443, ""},
    {"http://127.0.0.1x/cb", Kind::Name, "127.0.0.1x", "127.0.0.1x", -1, "/cb"},
    {"http://1.2.3.4.5/", Kind::Name, "1.2.3.4.5", "1.2.3.4.5", -1, "/"},
    {"http://127.0.0.1:8080/cb", Kind::IPv4, "127.0.0.1", "127.0.0.1:8080", 8080, "/cb"},
    {"http://127.0.0.1?x", Kind::IPv4, "127.0.0.1", "127.0.0.1", -1, ""},
    {"http://[::1]/", Kind::IPv6, "::1", "[::1]", -1, "/"},
    {"http://[::ffff:127.0.0.1]:80/", Kind::IPv6, "::ffff:127.0.0.1", "[::ffff:127.0.0.1]:80", 80, "/"},
    {"http://[FE80::1%25eth0]:8443/", Kind::IPv6, "fe80::1%eth0", "[fe80::1%eth0]:8443", 8443, "/"},
    // Userinfo never becomes the host.
    {"http://127.0.0.1@evil.example/cb", Kind::Name, "evil.example", "evil.example", -1, "/cb"},
    {"HTTP://u:p%40ss@Example.COM:1/A", Kind::Name, "example.com", "example.com:1", 1, "/A"},
    // Ports.
    {"http://h:/", Kind::Name, "h", "h", -1, "/"},
    {"http://h:0080/", Kind::Name, "h", "h:0080", 80, "/"},
    {"http://h:65535", Kind::Name, "h", "h:65535", 65535, ""},
    {"http://h:65536/", Kind::None, "", "", -1, "", R"(invalid port ":65536" after host: above 65535)"},
    {"http://h:99999999999999999999/", Kind::None, "", "", -1, "",
     R"(invalid port ":99999999999999999999" after host: above 65535)"},
    {"http://1.2.3.4:80x/", Kind::None, "", "", -1, "", R"(invalid port ":80x" after host)"},
    // Empty hosts.
    {"http:///p", Kind::None, "", "", -1, "/p"},
    {"http://:80/", Kind::None, "", ":80", 80, "/"},
    // Percent-encoded hosts: UTF-8 is decoded and mapped as browsers map it
    // (UTS #46); an escaped ASCII character (here spelling 127.0.0.1) is
    // refused.
    {"http://b%C3%BCcher.example/", Kind::Name, "xn--bcher-kva.example", "xn--bcher-kva.example", -1, "/"},
    {"http://B%C3%9Ccher.Example/", Kind::Name, "xn--bcher-kva.example", "xn--bcher-kva.example", -1, "/"},
    {"http://b\xC3\xBC" "cher.example:8080/", Kind::Name, "xn--bcher-kva.example", "xn--bcher-kva.example:8080",
     8080, "/"},
    // Mapped names that are addresses, or spell one: a soft hyphen maps to
    // nothing, full-width digits and letters to ASCII, ideographic full
    // stops to ".".
    {"http://127.0.0.1%C2%AD/", Kind::IPv4, "127.0.0.1", "127.0.0.1", -1, "/"},
    {"http://%EF%BC%91%EF%BC%92%EF%BC%97.0.0.1:80/", Kind::IPv4, "127.0.0.1", "127.0.0.1:80", 80, "/"},
    {"http://127\xE3\x80\x82" "0\xE3\x80\x82" "0\xE3\x80\x82" "1/", Kind::IPv4, "127.0.0.1", "127.0.0.1", -1, "/"},
    {"http://10%EF%BD%A10%EF%BD%A10%EF%BD%A15/", Kind::IPv4, "10.0.0.5", "10.0.0.5", -1, "/"},
    {"http://loc%C2%ADalhost:8080/", Kind::Name, "localhost", "localhost:8080", 8080, "/"},
    {"http://%EF%BC%90%EF%BD%98%EF%BC%97%EF%BD%86.1/", Kind::Name, "0x7f.1", "0x7f.1", -1, "/"},
    {"http://127.0.0.1%E3%80%82/", Kind::Name, "127.0.0.1.", "127.0.0.1.", -1, "/"},
    // Names the mapping refuses, or that map to nothing or to a character
    // no host name holds.
    {"http://%C2%AD/", Kind::None, "", "", -1, "", R"(international host name "\u00ad" maps to an empty name)"},
    {"http://a%EF%BC%8Fb/", Kind::None, "", "", -1, "",
     R"(international host name "a／b" maps to "a/b", which holds the character "/")"},
    {"http://127.0.0.1%EF%BC%9A80/", Kind::None, "", "", -1, "",
     R"(international host name "127.0.0.1：80" maps to "127.0.0.1:80", which holds the character ":")"},
    {"http://%FF.example/", Kind::None, "", "", -1, "",
     R"(invalid international host name "\xff.example": string encoding error)"},
    {"http://%F0%9F%98%80.example/", Kind::None, "", "", -1, "",
     R"(invalid international host name "😀.example": string contains a disallowed character)"},
    {"http://xn--zz.b%C3%BCcher/", Kind::None, "", "", -1, "",
     R"(invalid international host name "xn--zz.bücher": string contains invalid punycode data)"},
    {"http://%31%32%37.0.0.1/", Kind::None, "", "", -1, "",
     R"(invalid URL escape "%31" in host name (an escaped ASCII character))"},
    {"http://ex%zzample/", Kind::None, "", "", -1, "", R"(invalid URL escape "%zz" in host name)"},
    // Malformed authorities.
    {"http://exa mple.com", Kind::None, "", "", -1, "", R"(invalid character " " in host name)"},
    {"http://a@b@c/", Kind::None, "", "", -1, "", R"(invalid character "@" in user information)"},
    {"http://[::1]x/", Kind::None, "", "", -1, "", R"(invalid character "x" after host)"},
    {"http://[::1/", Kind::None, "", "", -1, "", "missing ']' in host"},
    {"http://[::g]/", Kind::None, "", "", -1, "", R"(invalid IPv6 address "[::g]")"},
    {"http://[v1.x]/", Kind::None, "", "", -1, "", R"(unsupported IPvFuture address "[v1.x]")"},
    {"http://h/pa th", Kind::None, "", "", -1, "", R"(invalid character " " in URL)"},
    // Relative references and URLs without authority.
    {"//h.example/x", Kind::Name, "h.example", "h.example", -1, "/x"},
    {"/abs", Kind::None, "", "", -1, "/abs"},
    {"myapp:callback", Kind::None, "", "", -1, "callback"},
};

TEST(ParseURL, Table) {
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(c.in);
    auto u = parseURL(c.in);
    if (*c.wantError != '\0') {
      ASSERT_FALSE(u.ok()) << "host " << u->host;
      EXPECT_EQ(u.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ(u->hostKind, c.kind);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostAndPort(), c.hostAndPort);
    EXPECT_EQ(u->port ? int(*u->port) : -1, c.port);
    EXPECT_EQ(u->path, c.path);

    auto again = parseURL(u->str());
    ASSERT_TRUE(again.ok()) << u->str() << ": " << again.error().text();
    EXPECT_EQ(again->host, u->host) << u->str();
    EXPECT_EQ(again->hostKind, u->hostKind) << u->str();
  }
}

TEST(ParseURL, PartsAndWritingBack) {
  auto u = parseURL("HTTP://User:p%40ss@Example.COM:0080/A%2Fb?q=1&r#Frag");
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->userinfo, "User:p%40ss");
  EXPECT_EQ(u->portText, "0080");
  EXPECT_EQ(u->path, "/A%2Fb");
  EXPECT_TRUE(u->hasQuery);
  EXPECT_EQ(u->query, "q=1&r");
  EXPECT_TRUE(u->hasFragment);
  EXPECT_EQ(u->fragment, "Frag");
  EXPECT_EQ(u->str(), "http://User:p%40ss@example.com:0080/A%2Fb?q=1&r#Frag");

  auto bare = parseURL("https://h");
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->hasAuthority);
  EXPECT_FALSE(bare->hasQuery);
  EXPECT_FALSE(bare->hasFragment);
  EXPECT_EQ(bare->str(), "https://h");

  auto empty = parseURL("http://h/?#");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->hasQuery);
  EXPECT_TRUE(empty->hasFragment);
  EXPECT_EQ(empty->str(), "http://h/?#");

  EXPECT_EQ(parseURL("http://b%C3%BCcher.example/")->str(), "http://xn--bcher-kva.example/");
  EXPECT_EQ(parseURL("http://127.0.0.1%C2%AD:8080/a")->str(), "http://127.0.0.1:8080/a");
  EXPECT_EQ(parseURL("http://[fe80::1%25eth0]/")->str(), "http://[fe80::1%25eth0]/");
}

}  // namespace
}  // namespace velloran::core
