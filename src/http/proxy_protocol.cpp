/*
 * Recognises a PROXY header from the first bytes of a connection and extracts the client's
 * address. parseProxyHeader picks the version by its opening bytes and hands the same data to
 * parseV1 or parseV2. No state is kept between calls: after NeedMore, the caller must pass all the
 * bytes again from the start, with more added. On Ok, consumed tells where the connection's own
 * data begins.
 */
#include "http/proxy_protocol.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "core/strings.hpp"

namespace velloran::http {

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::array<unsigned char, 12> kV2Signature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                     0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

ProxyHeader invalid(std::string why) {
  ProxyHeader h;
  h.state = ProxyParse::Invalid;
  h.error = std::move(why);
  return h;
}

ProxyHeader ok(std::size_t consumed, std::string addr) {
  ProxyHeader h;
  h.state = ProxyParse::Ok;
  h.consumed = consumed;
  h.remoteAddr = std::move(addr);
  return h;
}

// A decimal port, 0 to 65535, without sign or leading zeros.
bool parsePort(std::string_view s, unsigned& port) {
  // Five digits at most keep the sum below 100000, so it cannot overflow. "0" is accepted and
  // "080" is not; port is written only on success.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  port = v;
  return true;
}

// An address of the family, in its canonical text.
bool parseIP(std::string_view s, int family, std::string& out) {
  // The view has no terminating zero, which inet_pton needs. The length test leaves room for one
  // in the zeroed buffer.
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, s.data(), s.size());
  unsigned char addr[16];
  if (inet_pton(family, buf, addr) != 1) return false;
  char text[INET6_ADDRSTRLEN];
  // Writing the parsed bytes back gives one spelling per address: "2001:DB8:0:0:0:0:0:1" becomes
  // "2001:db8::1".
  if (inet_ntop(family, addr, text, sizeof text) == nullptr) return false;
  out = text;
  return true;
}

ProxyHeader parseV1(std::string_view data) {
  const std::size_t crlf = data.find("\r\n");
  if (crlf == std::string_view::npos) {
    // The limit includes the CRLF, so 107 bytes without one can no longer become a valid header.
    if (data.size() >= kMaxProxyV1Bytes) return invalid("PROXY v1 header longer than 107 bytes");
    // No CRLF was found, so this line feed stands without a carriage return, and waiting for more
    // bytes would not mend it.
    if (data.find('\n') != std::string_view::npos) return invalid("PROXY v1 header not ended by CRLF");
    return {};
  }
  if (crlf + 2 > kMaxProxyV1Bytes) return invalid("PROXY v1 header longer than 107 bytes");
  const std::string_view line = data.substr(0, crlf);
  const std::vector<std::string> f = core::split(line, ' ');
  // Tested before the field count, since whatever follows UNKNOWN is ignored. "PROXY UNKNOWN" has
  // its CRLF at 13, so 15 bytes are consumed.
  if (f.size() >= 2 && f[1] == "UNKNOWN") return ok(crlf + 2, {});
  if (f.size() != 6) return invalid("PROXY v1 header needs 6 fields");
  int family = 0;
  if (f[1] == "TCP4") {
    family = AF_INET;
  } else if (f[1] == "TCP6") {
    family = AF_INET6;
  } else {
    return invalid("PROXY v1 protocol must be TCP4, TCP6 or UNKNOWN");
  }
  std::string src, dst;
  unsigned sport = 0, dport = 0;
  // The destination is not reported, but a malformed one still makes the header invalid.
  if (!parseIP(f[2], family, src) || !parseIP(f[3], family, dst)) return invalid("PROXY v1 address is malformed");
  if (!parsePort(f[4], sport) || !parsePort(f[5], dport)) return invalid("PROXY v1 port is malformed");
  return ok(crlf + 2, formatHostPort(src, sport));
}

ProxyHeader parseV2(std::string_view data) {
  // The fixed part is 16 bytes: the signature, version and command in byte 12, family and
  // transport in byte 13, and the length of the rest in bytes 14 and 15.
  if (data.size() < 16) return {};
  // Plain char may be signed; the cast keeps bytes from 0x80 up from turning negative in the
  // shifts below.
  const auto byte = [&data](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  const unsigned version = byte(12) >> 4, command = byte(12) & 0x0F;
  if (version != 2) return invalid("PROXY v2 version must be 2");
  if (command > 1) return invalid("PROXY v2 command must be LOCAL or PROXY");
  // The high byte comes first: 0x00 0x0C gives 12, and a total of 28.
  const std::size_t len = (static_cast<std::size_t>(byte(14)) << 8) | byte(15);
  // Waits for the whole block, including extra data after the addresses, so that consumed skips
  // all of it.
  if (data.size() < 16 + len) return {};
  const std::size_t total = 16 + len;
  if (command == 0) return ok(total, {});  // LOCAL: the proxy's own connection (health checks)
  const unsigned family = byte(13) >> 4, transport = byte(13) & 0x0F;
  if (transport > 2) return invalid("PROXY v2 transport is unknown");
  if (family == 0 || transport == 0) return ok(total, {});
  const auto port = [&](std::size_t i) { return (static_cast<unsigned>(byte(i)) << 8) | byte(i + 1); };
  char text[INET6_ADDRSTRLEN];
  switch (family) {
    case 1:  // IPv4: src, dst, sport, dport
      // Two addresses of 4 bytes and two ports of 2 make 12. The source port follows both
      // addresses, at 16 + 4 + 4 = 24.
      if (len < 12) return invalid("PROXY v2 address block too short");
      if (inet_ntop(AF_INET, data.data() + 16, text, sizeof text) == nullptr) return invalid("PROXY v2 address");
      return ok(total, formatHostPort(text, port(24)));
    case 2:  // IPv6
      // Two addresses of 16 bytes and two ports of 2 make 36, with the source port at 16 + 16 + 16
      // = 48.
      if (len < 36) return invalid("PROXY v2 address block too short");
      if (inet_ntop(AF_INET6, data.data() + 16, text, sizeof text) == nullptr) return invalid("PROXY v2 address");
      return ok(total, formatHostPort(text, port(48)));
    case 3:  // UNIX sockets carry no network address
      if (len < 216) return invalid("PROXY v2 address block too short");
      return ok(total, {});
    default: return invalid("PROXY v2 address family is unknown");
  }
}

}  // namespace

std::string formatHostPort(std::string_view ip, unsigned port) {
  std::string out;
  // A colon marks IPv6: "::1" and 8080 give "[::1]:8080". The address must come without brackets.
  if (ip.find(':') != std::string_view::npos) {
    out.append("[").append(ip).append("]");
  } else {
    out.append(ip);
  }
  return out + ":" + std::to_string(port);
}

ProxyHeader parseProxyHeader(std::string_view data) {
  // Compares only as many bytes as have arrived: "PRO" needs more, while "GET" fails at once.
  // Empty data matches here and returns NeedMore, so the memcmp below is not reached with it.
  const std::size_t v1 = std::min(data.size(), kV1Prefix.size());
  if (data.substr(0, v1) == kV1Prefix.substr(0, v1)) {
    if (data.size() < kV1Prefix.size()) return {};
    return parseV1(data);
  }
  const std::size_t v2 = std::min(data.size(), kV2Signature.size());
  if (std::memcmp(data.data(), kV2Signature.data(), v2) == 0) {
    if (data.size() < kV2Signature.size()) return {};
    return parseV2(data);
  }
  return invalid("connection does not begin with a PROXY protocol header");
}

}  // namespace velloran::http
