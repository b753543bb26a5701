// The PROXY protocol header, versions 1 and 2.
#include <gtest/gtest.h>

#include "http/proxy_protocol.hpp"

namespace velloran::http {
namespace {

// Runs parseProxyHeader over a table of raw byte strings, each with the state, consumed length and
// remote address it should give. Version 1 cases are written as text; for version 2, bytes() makes
// the binary address data and v2() puts the signature, two type bytes and a length in front of it.
// The length is written high byte first, so a 12-byte block gives 0x00 0x0C. One loop parses each
// case and compares the state before anything else.
std::string v2(unsigned char verCmd, unsigned char famProto, std::string addr) {
  // The count of 12 is needed because the signature holds a zero byte: without it the string would
  // end after the first four characters.
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h.push_back(static_cast<char>(verCmd));
  h.push_back(static_cast<char>(famProto));
  h.push_back(static_cast<char>(addr.size() >> 8));
  h.push_back(static_cast<char>(addr.size() & 0xFF));
  return h + addr;
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(ParseProxyHeader, Table) {
  const std::string v4addr = bytes({203, 0, 113, 7, 10, 0, 0, 1, 0xC7, 0x38, 0x01, 0xBB});  // 51000 -> 443
  std::string v6addr(32, '\0');
  v6addr[15] = 1;                                             // ::1
  // The destination starts at offset 16. With two 16-byte addresses and 4 bytes of ports the block
  // is 36 bytes, so the header consumes 16 + 36 = 52.
  v6addr[16] = 0x20, v6addr[17] = 0x01, v6addr[18] = 0x0d, v6addr[19] = static_cast<char>(0xb8);  // 2001:db8::
  v6addr += bytes({0x30, 0x39, 0x01, 0xBB});                  // 12345 -> 443
  struct Case {
    const char* name;
    std::string data;
    ProxyParse state;
    std::size_t consumed;
    std::string addr;
  };
  // Kept apart so that its size is the expected length even when an HTTP request follows in the
  // same buffer.
  const std::string v1 = "PROXY TCP4 203.0.113.7 10.0.0.1 51000 443\r\n";
  const Case cases[] = {
      {"v1 TCP4 then HTTP", v1 + "GET / HTTP/1.1\r\n", ProxyParse::Ok, v1.size(), "203.0.113.7:51000"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::1 ::1 1 2\r\n", ProxyParse::Ok, 32, "[2001:db8::1]:1"},
      {"v1 UNKNOWN", "PROXY UNKNOWN whatever\r\n", ProxyParse::Ok, 24, ""},
      {"v1 partial", "PROXY TCP4 203.0", ProxyParse::NeedMore, 0, ""},
      {"v1 first bytes", "PRO", ProxyParse::NeedMore, 0, ""},
      {"empty", "", ProxyParse::NeedMore, 0, ""},
      {"v1 bad address", "PROXY TCP4 203.0.113.777 10.0.0.1 1 2\r\n", ProxyParse::Invalid, 0, ""},
      {"v1 v6 address as TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", ProxyParse::Invalid, 0, ""},
      {"v1 port too large", "PROXY TCP4 1.2.3.4 1.2.3.4 65536 2\r\n", ProxyParse::Invalid, 0, ""},
      {"v1 leading zero port", "PROXY TCP4 1.2.3.4 1.2.3.4 080 2\r\n", ProxyParse::Invalid, 0, ""},
      {"v1 too few fields", "PROXY TCP4 1.2.3.4 1.2.3.4 80\r\n", ProxyParse::Invalid, 0, ""},
      {"v1 bare LF", "PROXY TCP4 1.2.3.4\n", ProxyParse::Invalid, 0, ""},
      {"v1 too long", "PROXY UNKNOWN " + std::string(120, 'x'), ProxyParse::Invalid, 0, ""},
      {"plain HTTP", "GET / HTTP/1.1\r\n\r\n", ProxyParse::Invalid, 0, ""},
      {"v2 TCP4", v2(0x21, 0x11, v4addr) + "GET", ProxyParse::Ok, 28, "203.0.113.7:51000"},
      {"v2 TCP6", v2(0x21, 0x21, v6addr), ProxyParse::Ok, 52, "[::1]:12345"},
      {"v2 with TLVs after the addresses", v2(0x21, 0x11, v4addr + bytes({0x04, 0x00, 0x01, 0x00})), ProxyParse::Ok,
       32, "203.0.113.7:51000"},
      {"v2 LOCAL", v2(0x20, 0x00, ""), ProxyParse::Ok, 16, ""},
      {"v2 partial", v2(0x21, 0x11, v4addr).substr(0, 20), ProxyParse::NeedMore, 0, ""},
      {"v2 signature only", std::string("\r\n\r\n\0\r\nQU", 9), ProxyParse::NeedMore, 0, ""},
      {"v2 wrong version", v2(0x11, 0x11, v4addr), ProxyParse::Invalid, 0, ""},
      {"v2 bad command", v2(0x22, 0x11, v4addr), ProxyParse::Invalid, 0, ""},
      {"v2 address block too short", v2(0x21, 0x11, v4addr.substr(0, 8)), ProxyParse::Invalid, 0, ""},
      {"v2 unknown family", v2(0x21, 0x41, v4addr), ProxyParse::Invalid, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyHeader h = parseProxyHeader(c.data);
    EXPECT_EQ(h.state, c.state) << h.error;
    // Only a complete header has a length and an address to compare.
    if (c.state != ProxyParse::Ok) continue;
    EXPECT_EQ(h.consumed, c.consumed);
    EXPECT_EQ(h.remoteAddr, c.addr);
  }
}

}  // namespace
}  // namespace velloran::http
