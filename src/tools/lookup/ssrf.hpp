// File: tools/lookup/ssrf.hpp
//
// The address guard of website_screenshot. The upstream screenshot service
// fetches whatever URL it is given, so before asking it the tool refuses
// URLs that are not http(s) and hosts that are, or resolve to, loopback,
// private, link-local or otherwise internal addresses:
//
//   if (core::Error refusal = screenURLForSSRF(ctx, url, resolver)) {
//     return response::Error(core::Wrap("refusing to capture screenshot", refusal));
//   }
//
// The host is judged as core::parseURL reads it: a name with non-ASCII
// characters after the mapping browsers apply (UTS #46), so a soft hyphen,
// full-width digits or an ideographic full stop cannot dress up 127.0.0.1
// or localhost as a name for the resolver.
//
// Addresses are Boost.Asio's `ip::address`; this header only names it, so
// code that includes it does not compile Asio. The guard checks what this
// server resolves at the moment of the call; the upstream resolves the name
// again on its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace boost::asio::ip {
class address;
}

namespace velloran::tools {

using IPAddress = boost::asio::ip::address;

// IPResolver: turns a host name into its addresses. `network` is "ip"
// (both families), "ip4" or "ip6". A failed lookup is a DNSError (or wraps
// the context's error when the context ended first). Safe for concurrent
// calls.
class IPResolver {
 public:
  virtual ~IPResolver() = default;
  virtual core::Result<std::vector<IPAddress>> LookupNetIP(const core::Context& ctx, std::string_view network,
                                                           std::string_view host) = 0;
};

// systemResolver(): the system's resolver (getaddrinfo: /etc/hosts, then
// DNS). A lookup ends at the context's deadline or as soon as the context
// is cancelled; a lookup given up on finishes in the C library's own worker
// and frees what it used.
std::shared_ptr<IPResolver> systemResolver();

// DNSError: a failed name lookup. Its chain holds a NetworkError (a
// timeout, or a transport failure) and, when the context ended the lookup,
// the context's error, so its category is Timeout, Transport or Canceled;
// a name that does not exist is the caller's: BadArguments.
struct DNSError {
  std::string Err;   // "no such host", "Temporary failure in name resolution", ...
  std::string Name;  // the host looked up
  bool IsNotFound = false;
  bool IsTimeout = false;
  core::Error Cause{};  // the context's error, when it ended the lookup
  std::string text() const { return "lookup " + Name + ": " + Err; }
  std::vector<core::Error> causes() const;
  core::Category category() const;
};

// screenURLForSSRF(): none when the URL may be captured, else the refusal,
// whose text says which rule refused it. A refusal is BadArguments, except
// for lookups that timed out, failed at the transport or were cancelled.
core::Error screenURLForSSRF(const core::Context& ctx, std::string_view url, IPResolver& resolver);

// isBlockedAddr(): whether the address is refused, and its class word
// ("loopback", "private", "NAT64-embedded loopback", ...). IPv4-mapped IPv6
// addresses are judged as the IPv4 address they carry.
std::pair<bool, std::string> isBlockedAddr(const IPAddress& addr);

// isNumericHostForm(): whether a host that is no canonical IP literal is
// still read as an IPv4 address by the system's resolver: one to four
// dot-separated parts, each decimal or 0x-hexadecimal, with an optional
// trailing dot (2130706433, 0x7f.1, 017700000001, 127.1, 127.0.0.1.).
bool isNumericHostForm(std::string_view host);

// ssrfRefusalCause(): the error cause of a refusal, read from its category:
// "bad_arguments", except for lookups that timed out ("timeout"), failed at
// the transport ("transport") or were cancelled ("canceled").
std::string ssrfRefusalCause(const core::Error& refusal);

}  // namespace velloran::tools
