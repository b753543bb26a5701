/*
 * Gives the simulator's answer generators a uniform way to read a call, and finds the generator
 * for a service name. Inputs come from the query parameters for GET services and from the JSON
 * body for the others, so a call's service must be set before its inputs are read. Free helpers
 * sort API keys into kinds, classify IP addresses and issue paging cursors that are checked again
 * when they come back.
 */
#include "sim/call.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>

#include "core/strings.hpp"
#include "sim/datagen.hpp"

namespace velloran::sim {

namespace {

struct GeneratorRow {
  std::string_view name;
  Generator gen;
};

// The size must match the rows: an extra row does not compile, while a missing one leaves an entry
// with an empty name and a null generator. Names may share a generator, as both reverse_whois rows
// do.
constexpr std::array<GeneratorRow, 34> kGenerators{{
    {"whois", genWhois},
    {"categorization", genCategorization},
    {"email_verification", genEmailVerification},
    {"reverse_whois", genReverseWhois},
    {"reverse_whois_advanced", genReverseWhois},
    {"whois_history", genWhoisHistory},
    {"subdomains", genSubdomains},
    {"domain_subdomain_discovery", genDomainDiscovery},
    {"dns_lookup", genDnsLookup},
    {"dns_history", genDnsHistory},
    {"reverse_ip", genReverseIp},
    {"reverse_mx", genReverseMx},
    {"reverse_ns", genReverseNs},
    {"reverse_dns", genReverseDns},
    {"ipgeolocation", genIpGeolocation},
    {"ip_netblocks", genIpNetblocks},
    {"threat_intelligence", genThreatIntelligence},
    {"ssl_certificates", genSslCertificates},
    {"domain_info", genDomainInfo},
    {"typosquatting_check", genTyposquattingCheck},
    {"typosquatting_enriched", genTyposquattingEnriched},
    {"bulk_whois_create", genBulkWhoisCreate},
    {"bulk_whois_records", genBulkWhoisRecords},
    {"bulk_email_verification_create", genBulkEmailCreate},
    {"bulk_email_verification_status", genBulkEmailStatus},
    {"bulk_email_verification_completed", genBulkEmailCompleted},
    {"bulk_email_verification_failed", genBulkEmailFailed},
    {"registrant_alert", genRegistrantAlert},
    {"brand_alert", genBrandAlert},
    {"domain_reputation", genDomainReputation},
    {"account_balance", genAccountBalance},
    {"website_screenshot", genScreenshot},
    {"vpn_proxy_detection", genVpnProxy},
    {"vpn_proxy_detection_batch", genVpnProxyBatch},
}};

// The whole trimmed text must be a decimal number that fits 64 bits: " 42 " gives 42, while "42x",
// "+42" and an overflowing value give nothing.
std::optional<std::int64_t> parseInteger(std::string_view s) {
  s = core::trimSpace(s);
  if (s.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

bool inV4(std::uint32_t a, std::uint32_t net, int bits) {
  // Zero bits needs its own case because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
  return (a & mask) == (net & mask);
}

}  // namespace

// The trailing dash is part of each prefix, so a key of just "sim-low" counts as Normal.
KeyKind keyKindOf(std::string_view key) {
  if (core::startsWith(key, "sim-empty-")) return KeyKind::Empty;
  if (core::startsWith(key, "sim-low-")) return KeyKind::Low;
  if (core::startsWith(key, "sim-unlimited-")) return KeyKind::Unlimited;
  if (core::startsWith(key, "sim-basic-")) return KeyKind::Basic;
  return KeyKind::Normal;
}

// The first of several parameters with the same name wins. The returned view does not own its
// text.
std::optional<std::string_view> Call::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

const boost::json::value* Call::member(std::string_view name) const { return body.if_contains(name); }

// No conversion happens here: a number, a null and an absent member all give nothing.
std::optional<std::string_view> Call::text(std::string_view name) const {
  const auto* v = member(name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

std::optional<std::string_view> Call::input(std::string_view name) const {
  return service->method == "GET" ? param(name) : text(name);
}

// An empty result has two meanings, told apart by `bad`: false when the input is absent or a JSON
// null, true when it is there but is not an integer.
std::optional<std::int64_t> Call::integer(std::string_view name, bool* bad) const {
  if (bad) *bad = false;
  std::optional<std::int64_t> out;
  if (service->method == "GET") {
    if (auto p = param(name)) {
      out = parseInteger(*p);
      if (!out && bad) *bad = true;
    }
    return out;
  }
  const auto* v = member(name);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  // The round trip through an integer accepts only whole doubles: 3.0 gives 3, while 3.5 falls
  // through and sets `bad`.
  if (v->is_double() && v->get_double() == static_cast<double>(static_cast<std::int64_t>(v->get_double()))) {
    return static_cast<std::int64_t>(v->get_double());
  }
  if (v->is_bool()) return v->get_bool() ? 1 : 0;
  if (v->is_string()) out = parseInteger(v->get_string());
  if (!out && bad) *bad = true;
  return out;
}

// Anything unrecognised counts as false rather than as an error, including "yes" and a JSON double
// 1.0.
bool Call::flag(std::string_view name) const {
  if (service->method == "GET") {
    auto p = param(name);
    return p && (*p == "1" || core::equalsIgnoreCaseAscii(*p, "true"));
  }
  const auto* v = member(name);
  if (!v) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_int64()) return v->get_int64() == 1;
  if (v->is_uint64()) return v->get_uint64() == 1;
  if (v->is_string()) return v->get_string() == "1" || core::equalsIgnoreCaseAscii(v->get_string(), "true");
  return false;
}

Reply Call::invalid(std::string_view message) const { return errorReply(service, 422, message); }
Reply Call::notFound(std::string_view message) const { return errorReply(service, 404, message); }

// An unknown name gives a null generator, so callers must test the result before calling it.
Generator generatorFor(std::string_view name) {
  for (const auto& row : kGenerators) {
    if (row.name == name) return row.gen;
  }
  return nullptr;
}

// An absent or null value is a valid empty list. An element that is not a string clears `ok` but
// does not stop the loop: ["a", 1, "b"] returns a and b with `ok` false.
std::vector<std::string> stringList(const boost::json::value* v, bool* ok) {
  if (ok) *ok = true;
  std::vector<std::string> out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) {
    if (ok) *ok = false;
    return out;
  }
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) {
      if (ok) *ok = false;
      continue;
    }
    out.emplace_back(e.get_string());
  }
  return out;
}

bool isIp(std::string_view s) {
  // 45 characters is the longest text form of an IPv6 address. The copy below supplies the
  // terminating null that inet_pton needs.
  if (s.empty() || s.size() > 45) return false;
  const std::string z(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

// Text that is not an address also returns false, so false alone does not prove a usable address;
// isIp() tells the two apart.
bool isReservedIp(std::string_view s) {
  const std::string z(s);
  unsigned char b[16];
  if (inet_pton(AF_INET, z.c_str(), b) == 1) {
    const std::uint32_t a = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                            (std::uint32_t(b[2]) << 8) | b[3];
    static constexpr std::array<std::pair<std::uint32_t, int>, 10> kReserved{{
        {0x00000000, 8}, {0x0A000000, 8}, {0x64400000, 10}, {0x7F000000, 8}, {0xA9FE0000, 16},
        {0xAC100000, 12}, {0xC0A80000, 16}, {0xE0000000, 4}, {0xF0000000, 4}, {0xC0000200, 24}}};
    for (auto [net, bits] : kReserved) {
      if (inV4(a, net, bits)) return true;
    }
    return false;
  }
  if (inet_pton(AF_INET6, z.c_str(), b) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kZero[16] = {};
    if (std::memcmp(b, kLoop, 16) == 0 || std::memcmp(b, kZero, 16) == 0) return true;
    if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
    if (b[0] == 0xFF) return true;                           // multicast
    return false;
  }
  return false;
}

// The cursor carries its offset in clear, followed by eight hex digits hashed from scope and
// offset together, so offset 100 reads "c100." plus the digits.
std::string makeCursor(std::string_view scope, std::int64_t offset) {
  return fmt::format("c{}.{:08x}", offset,
                     static_cast<std::uint32_t>(hash64(fmt::format("{}#{}", scope, offset))));
}

std::int64_t readCursor(std::string_view scope, std::string_view cursor) {
  if (cursor.size() < 3 || cursor[0] != 'c') return -1;
  const auto dot = cursor.find('.');
  if (dot == std::string_view::npos) return -1;
  auto n = parseInteger(cursor.substr(1, dot - 1));
  if (!n || *n < 0) return -1;
  // Building the cursor again and comparing it whole rejects one from another scope, a changed
  // offset and odd spellings such as "c0100.", since the rebuilt text has "c100.".
  return makeCursor(scope, *n) == cursor ? *n : -1;
}

}  // namespace velloran::sim
