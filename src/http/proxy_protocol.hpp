// File: http/proxy_protocol.hpp
//
// The PROXY protocol (versions 1 and 2) that a TCP load balancer puts in
// front of each connection to announce the client's address. parseProxyHeader
// is the whole parser: it reads from the first byte of a connection and says
// whether the header is complete, needs more bytes, or is malformed.
//
//   auto r = parseProxyHeader("PROXY TCP4 203.0.113.7 10.0.0.1 51000 443\r\nGET / ...");
//   r.state == ProxyParse::Ok;  r.consumed == 42;  r.remoteAddr == "203.0.113.7:51000";
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velloran::http {

enum class ProxyParse { NeedMore, Invalid, Ok };

struct ProxyHeader {
  ProxyParse state = ProxyParse::NeedMore;
  std::size_t consumed = 0;  // bytes of the header (Ok)
  // "ip:port" ("[ip]:port" for IPv6) of the client; empty when the header
  // announces no address (v1 UNKNOWN, v2 LOCAL or an unspecified family):
  // the connection's own address applies.
  std::string remoteAddr;
  std::string error;  // why it is Invalid
};

// The longest v1 header, and the longest v2 header this server reads.
inline constexpr std::size_t kMaxProxyV1Bytes = 107;
inline constexpr std::size_t kMaxProxyV2Bytes = 16 + 65535;

ProxyHeader parseProxyHeader(std::string_view data);

// formatHostPort(): "ip:port", with brackets around an IPv6 address.
std::string formatHostPort(std::string_view ip, unsigned port);

}  // namespace velloran::http
