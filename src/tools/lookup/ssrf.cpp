#include "tools/lookup/ssrf.hpp"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>

#include "args/errors.hpp"
#include "core/strings.hpp"
#include "core/text_format.hpp"
#include "core/url.hpp"
#include "response/response.hpp"
#include "upstream/errors.hpp"

namespace velloran::tools {

namespace {

namespace ip = boost::asio::ip;

// Prefix: a block of addresses, as leading bytes and a bit length.
template <std::size_t N>
struct Prefix {
  std::array<std::uint8_t, N> bytes;
  int bits;

  bool contains(const std::array<std::uint8_t, N>& addr) const {
    int left = bits;
    for (std::size_t i = 0; i < N && left > 0; ++i, left -= 8) {
      const auto mask = static_cast<std::uint8_t>(left >= 8 ? 0xFF : 0xFF << (8 - left));
      if ((addr[i] & mask) != (bytes[i] & mask)) return false;
    }
    return true;
  }
};
using Prefix4 = Prefix<4>;
using Prefix6 = Prefix<16>;

struct Class4 {
  Prefix4 prefix;
  std::string_view word;
};
struct Class6 {
  Prefix6 prefix;
  std::string_view word;
};

// The blocked classes in the order they are tested; the first that holds
// names the address. The unspecified address comes before the block it
// lies in.
constexpr Class4 kClasses4[] = {
    {{{0, 0, 0, 0}, 32}, "unspecified"},
    {{{0, 0, 0, 0}, 8}, "this-network"},
    {{{127, 0, 0, 0}, 8}, "loopback"},
    {{{169, 254, 0, 0}, 16}, "link-local"},
    {{{224, 0, 0, 0}, 4}, "multicast"},
    {{{10, 0, 0, 0}, 8}, "private"},
    {{{172, 16, 0, 0}, 12}, "private"},
    {{{192, 168, 0, 0}, 16}, "private"},
    {{{100, 64, 0, 0}, 10}, "carrier-grade NAT"},
};
constexpr Class6 kClasses6[] = {
    {{{}, 128}, "unspecified"},
    {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128}, "loopback"},
    {{{0xfe, 0x80}, 10}, "link-local"},
    {{{0xff}, 8}, "multicast"},
    {{{0xfc}, 7}, "private"},
    {{{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48}, "local-use NAT64"},
};
// The well-known NAT64 prefix: its low 32 bits are an IPv4 address, judged
// by the IPv4 classes.
constexpr Prefix6 kNAT64{{0x00, 0x64, 0xff, 0x9b}, 96};

std::optional<std::string_view> class4(const ip::address_v4& a) {
  const auto bytes = a.to_bytes();
  for (const Class4& c : kClasses4) {
    if (c.prefix.contains(bytes)) return c.word;
  }
  return std::nullopt;
}

// unmapped(): an IPv4-mapped IPv6 address as its IPv4 address.
IPAddress unmapped(const IPAddress& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  return addr;
}

// display(): the canonical text of an address in a refusal (IPv4-mapped
// addresses as IPv4; a zone as it was written).
std::string display(const IPAddress& addr, std::string_view zone = {}) {
  const IPAddress a = unmapped(addr);
  if (a.is_v4()) return a.to_v4().to_string();
  // The scope is shown as written in the URL, not as an interface number.
  std::string text = ip::address_v6(a.to_v6().to_bytes()).to_string();
  if (!zone.empty()) text.append("%").append(zone);
  return text;
}

// parseLiteral(): an IPv4 dotted quad, or an IPv6 address with an optional
// non-empty "%zone"; nothing for every other host.
std::optional<IPAddress> parseLiteral(std::string_view host, std::string& zone) {
  std::string_view addr = host;
  if (const auto pct = host.find('%'); pct != std::string_view::npos) {
    zone = std::string(host.substr(pct + 1));
    addr = host.substr(0, pct);
    if (zone.empty()) return std::nullopt;
  }
  boost::system::error_code ec;
  IPAddress a = ip::make_address(std::string(addr), ec);
  if (ec) return std::nullopt;
  if (!zone.empty() && !a.is_v6()) return std::nullopt;
  return a;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// isNumericPart(): decimal digits, or "0x" and hexadecimal digits. The C
// library reads a bare "0x" as 0 too, so it counts.
bool isNumericPart(std::string_view p) {
  if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    return std::all_of(p.begin() + 2, p.end(), isHexDigit);
  }
  return !p.empty() && std::all_of(p.begin(), p.end(), isDigit);
}


}  // namespace

std::vector<core::Error> DNSError::causes() const {
  std::vector<core::Error> out{core::Error::Of(upstream::NetworkError{.Message = text(), .Timeout = IsTimeout})};
  if (Cause) out.push_back(Cause);
  return out;
}

std::pair<bool, std::string> isBlockedAddr(const IPAddress& addr) {
  const IPAddress a = unmapped(addr);
  if (a.is_v4()) {
    if (auto word = class4(a.to_v4())) return {true, std::string(*word)};
    return {false, ""};
  }
  if (!a.is_v6()) return {true, "invalid"};
  const auto bytes = a.to_v6().to_bytes();
  for (const Class6& c : kClasses6) {
    if (c.prefix.contains(bytes)) return {true, std::string(c.word)};
  }
  if (kNAT64.contains(bytes)) {
    const ip::address_v4 embedded({bytes[12], bytes[13], bytes[14], bytes[15]});
    if (auto word = class4(embedded)) return {true, "NAT64-embedded " + std::string(*word)};
  }
  return {false, ""};
}

bool isNumericHostForm(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  const std::vector<std::string> parts = core::split(host, '.');
  if (parts.size() > 4) return false;
  return std::all_of(parts.begin(), parts.end(), [](const std::string& p) { return isNumericPart(p); });
}

core::Error screenURLForSSRF(const core::Context& ctx, std::string_view url, IPResolver& resolver) {
  const std::string_view text = core::trimSpace(url);
  auto parsed = core::parseURL(text);
  if (!parsed) return core::Wrap("url is not parseable", parsed.error(), core::Category::BadArguments);

  if (parsed->scheme != "http" && parsed->scheme != "https") {
    // The parser lowers the scheme; the message shows it as written, which
    // is where an absolute URL starts.
    const std::string_view written = text.substr(0, parsed->scheme.size());
    return args::refusal("unsupported url scheme " + core::quote(written) + ": only http and https are allowed");
  }

  const std::string& host = parsed->host;  // without port and brackets
  if (host.empty()) return args::refusal("url has no host");

  std::string zone;
  if (auto literal = parseLiteral(host, zone)) {
    if (auto [blocked, word] = isBlockedAddr(*literal); blocked) {
      return args::refusal("url host " + display(*literal, zone) + " is a " + word + " address");
    }
    return {};
  }
  if (isNumericHostForm(host)) return args::refusal("url host " + core::quote(host) + " is a non-canonical numeric address form");

  auto resolved = resolver.LookupNetIP(ctx, "ip", host);
  if (!resolved) return core::Wrap("could not resolve host " + core::quote(host), resolved.error());
  if (resolved->empty()) return args::refusal("host " + core::quote(host) + " resolved to no addresses");
  for (const IPAddress& a : *resolved) {
    if (auto [blocked, word] = isBlockedAddr(a); blocked) {
      return args::refusal("host " + core::quote(host) + " resolves to " + display(a) + ", which is a " + word + " address");
    }
  }
  return {};
}

core::Category DNSError::category() const {
  return IsNotFound ? core::Category::BadArguments : core::Category::Unclassified;
}

std::string ssrfRefusalCause(const core::Error& refusal) { return response::CauseOf(refusal); }

}  // namespace velloran::tools
