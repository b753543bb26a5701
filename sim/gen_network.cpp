// Answers of the address and account services: IP geolocation and netblocks,
// VPN and proxy detection (single and batch), e-mail verification, website
// screenshots and the account balance.
#include <fmt/format.h>

#include <array>
#include <charconv>

#include "core/base64.hpp"
#include "core/json_writer.hpp"
#include "core/strings.hpp"
#include "sim/call.hpp"
#include "sim/images.hpp"

namespace velloran::sim {

namespace {

using core::JsonWriter;

std::string routeOf(std::string_view ip, int bits) {
  const auto parts = core::split(ip, '.');
  if (parts.size() != 4) return std::string(ip) + "/128";
  if (bits == 16) return fmt::format("{}.{}.0.0/16", parts[0], parts[1]);
  return fmt::format("{}.{}.{}.0/24", parts[0], parts[1], parts[2]);
}

}  // namespace

// The three parameters exclude each other, and with none of them the caller's own address is
// looked up. Whichever is given is first reduced to one ip string, so everything after that
// depends on the address and not on how it was named.
Reply genIpGeolocation(const Call& c) {
  const auto ipParam = c.param("ipAddress");
  const auto domain = c.param("domain");
  const auto email = c.param("email");
  if (int(ipParam.has_value()) + int(domain.has_value()) + int(email.has_value()) > 1) {
    return c.invalid("give only one of ipAddress, domain and email");
  }
  std::string ip;
  if (ipParam) {
    ip = std::string(core::trimSpace(*ipParam));
    if (!isIp(ip)) return c.invalid("ipAddress is not a valid IPv4 or IPv6 address");
  } else if (domain) {
    if (core::isBlank(*domain)) return c.invalid("domain is empty");
    // Lower-casing before ipv4For makes Example.com and example.com resolve alike. The email
    // branch does the same with its domain part.
    ip = ipv4For(core::toLowerAscii(core::trimSpace(*domain)));
  } else if (email) {
    const auto at = email->rfind('@');
    // The second test refuses an address that ends in @, which would otherwise pass an empty
    // domain to ipv4For.
    if (at == std::string_view::npos || at + 1 == email->size()) return c.invalid("email is not a valid address");
    ip = ipv4For(core::toLowerAscii(email->substr(at + 1)));
  } else {
    ip = std::string(c.peer);
  }
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("ip").string(ip);
  // Reserved addresses still get a 200, with the location keys present but blank. This branch
  // closes the root object and returns itself, so such an answer has neither "as" nor "domains",
  // even when reverseIp is set.
  if (isReservedIp(ip)) {
    w.key("location").beginObject();
    w.key("country").string("ZZ").key("region").string("").key("city").string("");
    w.key("lat").number(0.0).key("lng").number(0.0).key("postalCode").string("");
    w.key("timezone").string("").key("geonameId").number(0);
    w.endObject();
    w.key("isp").string("").key("connectionType").string("");
    w.endObject();
    return Reply::json(200, std::move(out));
  }
  // The seed is the address behind a prefix of its own, so these draws are separate from those of
  // the other services for the same address. Location and network come from one generator in this
  // order; changing the order can change the answers.
  Rng rng("geo|" + ip);
  const Location& loc = locationFor(rng);
  const Network& net = networkFor(rng);
  w.key("location").beginObject();
  w.key("country").string(loc.country);
  w.key("region").string(loc.region);
  w.key("city").string(loc.city);
  w.key("lat").number(loc.lat);
  w.key("lng").number(loc.lng);
  w.key("postalCode").string(loc.postalCode);
  w.key("timezone").string(loc.timezone);
  w.key("geonameId").number(loc.geonameId);
  w.endObject();
  if (c.flag("reverseIp")) {
    w.key("domains").beginArray();
    // The part of the network name before its first hyphen is the search term, or the whole name
    // if there is none, since substr accepts npos as a length. The index runs 0, 3, 6, 9, 12.
    for (int i = 0; i < 5; ++i) w.string(nameForTerm(net.name.substr(0, net.name.find('-')), static_cast<std::size_t>(i) * 3));
    w.endArray();
  }
  w.key("as").beginObject();
  w.key("asn").number(net.asn);
  w.key("name").string(net.name);
  w.key("route").string(routeOf(ip, 16));
  w.key("domain").string(fmt::format("https://{}", net.domain));
  w.key("type").string(net.type);
  w.endObject();
  w.key("isp").string(net.org);
  // Network types other than these two are reported with an empty connection type, not with a
  // missing key.
  w.key("connectionType").string(net.type == "Mobile" ? "mobile" : net.type == "Cable/DSL/ISP" ? "broadband" : "");
  w.endObject();
  return Reply::json(200, std::move(out));
}

// Builds the full sorted list of blocks on each request and then cuts one page out of it. Nothing
// is kept between calls: paging works because the same search builds the same list again, so
// whatever feeds the blocks must depend on the search and the shaping alone.
Reply genIpNetblocks(const Call& c) {
  const auto ip = c.param("ip");
  const auto org = c.param("org");
  const auto asn = c.param("asn");
  if (!ip && !org && !asn) return c.invalid("one of ip, org and asn is required");
  // One flag serves both integer reads, which works because each read is checked, and a bad one
  // returned, before the next.
  bool bad = false;
  const auto limit = c.integer("limit", &bad);
  if (bad || (limit && (*limit < 1 || *limit > 1000))) return c.invalid("limit must be between 1 and 1000");
  const auto mask = c.integer("mask", &bad);
  if (bad || (mask && (*mask < 0 || *mask > 128))) return c.invalid("mask must be between 0 and 128");
  if (ip && !isIp(*ip)) return c.invalid("ip is not a valid IPv4 or IPv6 address");
  // When several are given, ip wins over org and org over asn. The chosen text is used as it came,
  // so it seeds the list and is echoed as "search" unchanged.
  const std::string search(ip ? *ip : org ? *org : *asn);
  Rng rng("netblocks|" + search);
  // value_or evaluates its argument even when a record count is set, so the draw for org and asn
  // searches happens either way and networkFor below sees the same generator state. An IPv4 search
  // builds its three blocks without using this count.
  const std::int64_t total = c.shaping.records.value_or(ip ? 3 : rng.range(1, 300));
  // Blocks are sorted by their first address; "from" continues after a block.
  struct Block {
    std::uint32_t first;
    int bits;
  };
  std::vector<Block> blocks;
  if (ip && ip->find(':') == std::string_view::npos) {
    const auto parts = core::split(*ip, '.');
    // Packs the four octets into one number, first octet highest, so that masks and sorting work
    // on plain integers. isIp has already accepted the text, which is what lets stoul run without
    // a check here.
    const std::uint32_t a = (std::stoul(parts[0]) << 24) | (std::stoul(parts[1]) << 16) |
                            (std::stoul(parts[2]) << 8) | std::stoul(parts[3]);
    for (int bits : {12, 16, 24}) blocks.push_back({a & (~std::uint32_t(0) << (32 - bits)), bits});
  } else {
    for (std::int64_t i = 0; i < total; ++i) {
      const std::string seed = fmt::format("{}#{}", search, i);
      const std::uint32_t base = static_cast<std::uint32_t>(hash64(seed)) & 0xFFFFFF00u;
      // Clearing the top bit and setting bit 29 keeps the first octet within 32 to 63 or 96 to
      // 127; 192 becomes 96, for instance. The prefix length is 24, 22 or 20, depending on the
      // hash modulo 3.
      blocks.push_back({(base & 0x7FFFFFFFu) | 0x20000000u, 24 - static_cast<int>(hash64(seed) % 3) * 2});
    }
  }
  for (auto& b : blocks) b.first &= (b.bits == 0 ? 0 : ~std::uint32_t(0) << (32 - b.bits));
  std::sort(blocks.begin(), blocks.end(), [](const Block& x, const Block& y) { return x.first < y.first; });
  auto dotted = [](std::uint32_t a) {
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  };
  auto inetnum = [&](const Block& b) {
    const std::uint32_t last = b.first | (b.bits == 0 ? ~std::uint32_t(0) : ~(~std::uint32_t(0) << (32 - b.bits)));
    return dotted(b.first) + " - " + dotted(last);
  };
  const std::string from(c.param("from").value_or(""));
  std::size_t start = 0;
  if (!from.empty()) {
    while (start < blocks.size() && inetnum(blocks[start]) != from) ++start;
    // A match starts the page at the block after it. A "from" that matches no block leaves start
    // at the end of the list, and the answer is an empty page instead of an error.
    start = start < blocks.size() ? start + 1 : blocks.size();
  }
  const std::size_t pageSize = static_cast<std::size_t>(limit.value_or(100));
  const std::size_t end = std::min(blocks.size(), start + pageSize);
  // Drawn once, so all rows of an answer share the network while their locations differ.
  const Network& net = networkFor(rng);
  int asnNumber = 0;  // "AS15169" or "15169"
  if (asn) {
    std::string_view digits = core::trimSpace(*asn);
    if (digits.size() > 2 && core::equalsIgnoreCaseAscii(digits.substr(0, 2), "as")) digits.remove_prefix(2);
    // The prefix is dropped only if something follows it. Text that doesn't start with a digit
    // leaves asnNumber at 0, and the rows then fall back to the drawn network's number.
    std::from_chars(digits.data(), digits.data() + digits.size(), asnNumber);
  }
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("search").string(search);
  w.key("result").beginObject();
  w.key("count").number(static_cast<std::uint64_t>(blocks.size()));
  w.key("limit").number(static_cast<std::uint64_t>(pageSize));
  w.key("from").string(from);
  // With 250 blocks and a limit of 100, the first page ends at index 100 and "next" names block
  // 99; sent back as "from", it resumes at 100. The page that reaches the end of the list gives an
  // empty string.
  w.key("next").string(end < blocks.size() && end > start ? inetnum(blocks[end - 1]) : "");
  w.key("inetnums").beginArray();
  for (std::size_t i = start; i < end; ++i) {
    const Block& b = blocks[i];
    // Seeding by the block's own range gives a block the same location and date on whatever page
    // it appears.
    Rng br(inetnum(b));
    const Location& loc = locationFor(br);
    w.beginObject();
    w.key("inetnum").string(inetnum(b));
    w.key("inetnumFirstString").string(dotted(b.first));
    w.key("as").beginObject();
    w.key("asn").number(asnNumber ? asnNumber : net.asn);
    w.key("name").string(net.name).key("type").string(net.type);
    w.key("route").string(fmt::format("{}/{}", dotted(b.first), b.bits));
    w.key("domain").string(fmt::format("https://{}", net.domain));
    w.endObject();
    // Numbered by position in the whole list, not in the page, so the names run on from one page
    // to the next. The source below alternates by the same index.
    w.key("netname").string(fmt::format("{}-{}", net.name, i + 1));
    w.key("nethandle").string(fmt::format("NET-{}-1", dotted(b.first)));
    // A given org is shown as the owner even if ip took precedence as the search.
    w.key("description").beginArray().string(std::string(org ? *org : net.org)).endArray();
    w.key("modified").string(isoDateTime(kReferenceUnix - br.range(10, 3000) * kDay));
    w.key("country").string(loc.country);
    w.key("city").string(loc.city);
    w.key("org").beginObject();
    // The low 24 bits of the hash, padded to six hex digits.
    w.key("org").string(fmt::format("ORG-{:06x}", hash64(net.org) & 0xffffff));
    w.key("name").string(std::string(org ? *org : net.org));
    w.key("country").string(loc.country);
    w.endObject();
    w.key("source").string(i % 2 == 0 ? "ARIN" : "RIPE");
    w.endObject();
  }
  w.endArray();
  w.endObject();
  w.endObject();
  return Reply::json(200, std::move(out));
}

namespace {

// writeVpnRow(): the classification of one public address.
void writeVpnRow(JsonWriter& w, std::string_view ip, bool basicPlan) {
  // Callers sort out malformed and reserved addresses first. The class and the network are drawn
  // before anything that depends on the plan, so a basic and a full key agree on both for the same
  // address.
  Rng rng(fmt::format("vpn|{}", ip));
  const bool v6 = ip.find(':') != std::string_view::npos;
  std::string cls = "unknown";
  // This prefix fixes the class without a draw. IPv6 addresses also skip the draw and stay
  // "unknown".
  if (core::startsWith(ip, "185.220.")) {
    cls = "tor";
  } else if (!v6) {
    const auto roll = rng.below(100);
    // The limits are cumulative: 15 in 100 are vpn, 10 proxy, 20 hosting, 10 cdn, 5
    // residential_proxy and the remaining 40 unknown. A roll of 27, for example, is hosting.
    cls = roll < 15 ? "vpn" : roll < 25 ? "proxy" : roll < 45 ? "hosting" : roll < 55 ? "cdn"
        : roll < 60 ? "residential_proxy" : "unknown";
  }
  const Network& net = networkFor(rng);
  static constexpr std::array<std::string_view, 4> kProviders{
      "NordicTunnel VPN", "HarborShield Proxy", "Atlas Relay", "Lumen Private Access"};
  const int risk = cls == "tor" ? 95 : cls == "residential_proxy" ? 85 : cls == "vpn" ? 75
                 : cls == "proxy" ? 80 : cls == "hosting" ? 40 : cls == "cdn" ? 10 : 5;
  w.beginObject();
  w.key("ip").string(ip);
  w.key("classification").string(cls);
  w.key("risk_score").number(risk);
  w.key("is_vpn").boolean(cls == "vpn");
  w.key("is_proxy").boolean(cls == "proxy" || cls == "residential_proxy");
  w.key("is_tor").boolean(cls == "tor");
  w.key("is_relay").boolean(false);
  // A tor address counts as hosting too, so these flags don't exclude each other.
  w.key("is_hosting").boolean(cls == "hosting" || cls == "tor");
  w.key("is_cdn").boolean(cls == "cdn");
  w.key("is_residential_proxy").boolean(cls == "residential_proxy");
  w.key("asn").beginObject().key("number").number(net.asn).key("name").string(net.name).endObject();
  const bool named = cls == "vpn" || cls == "proxy" || cls == "residential_proxy";
  // The key is written in both cases, as null when the plan or the class gives no name. The bound
  // 4 must stay equal to the size of kProviders.
  if (basicPlan || !named) w.key("provider").null(); else w.key("provider").string(kProviders[rng.below(4)]);
  if (basicPlan) w.key("netblock_owner").null(); else w.key("netblock_owner").string(net.org);
  if (basicPlan || cls == "unknown") {
    w.key("confidence").null().key("first_seen").null().key("last_seen").null();
  } else {
    // Gives 0.60 to 0.99 in steps of a hundredth.
    w.key("confidence").number(0.6 + static_cast<double>(rng.below(40)) / 100.0);
    // last_seen is settled first and first_seen counted back from it by at least 5 days, so the
    // two can't come out in the wrong order.
    const std::int64_t last = kReferenceUnix - rng.range(0, 10) * kDay;
    w.key("first_seen").string(isoDateTime(last - rng.range(5, 400) * kDay));
    w.key("last_seen").string(isoDateTime(last));
  }
  if (!basicPlan && cls == "residential_proxy" && rng.chance(60)) {
    w.key("residential_proxy_network").string("Meadow Residential Network");
  } else {
    w.key("residential_proxy_network").null();
  }
  w.key("reason_codes").beginArray();
  // A residential proxy shares the code of an ordinary proxy, and "unknown" matches no branch,
  // which leaves the array empty.
  if (cls == "tor") w.string("TOR_EXIT_LIST");
  else if (cls == "vpn") w.string("KNOWN_VPN_EXIT");
  else if (cls == "proxy" || cls == "residential_proxy") w.string("OPEN_PROXY_OBSERVED");
  else if (cls == "hosting") w.string("HOSTING_ASN");
  else if (cls == "cdn") w.string("CDN_RANGE");
  w.endArray();
  w.endObject();
}

}  // namespace

Reply genVpnProxy(const Call& c) {
  const auto ip = c.param("ipAddress");
  if (!ip || core::isBlank(*ip)) return c.invalid("ipAddress is required");
  const std::string addr(core::trimSpace(*ip));
  if (!isIp(addr)) return c.invalid("ipAddress is not a valid IP address");
  if (isReservedIp(addr)) return c.invalid("reserved and private addresses are not supported");
  std::string out;
  JsonWriter w(out);
  writeVpnRow(w, addr, c.keyKind == KeyKind::Basic);
  return Reply::json(200, std::move(out));
}

// Faults in the list itself refuse the whole request, while a bad address only spoils its own row.
// Each entry yields exactly one row in input order, duplicates included, so callers can match
// results by position.
Reply genVpnProxyBatch(const Call& c) {
  bool ok = true;
  const auto ips = stringList(c.member("ips"), &ok);
  if (!ok || ips.empty()) return c.invalid("ips must be a non-empty list of addresses");
  if (ips.size() > 100) return c.invalid(fmt::format("ips holds at most 100 addresses, got {}", ips.size()));
  std::string out;
  JsonWriter w(out);
  w.beginObject().key("results").beginArray();
  for (const auto& raw : ips) {
    const std::string ip(core::trimSpace(raw));
    // The marker words must be tested before isIp, or such entries would end as ordinary
    // invalid_ip rows. They produce odd row shapes: a bare string, an error that is text, and an
    // error that is null.
    if (hasWord(ip, "row-not-object")) {
      w.string("unavailable");
    } else if (hasWord(ip, "row-string-error")) {
      w.beginObject().key("ip").string(ip).key("error").string("lookup failed").endObject();
    } else if (hasWord(ip, "row-null-error")) {
      w.beginObject().key("ip").string(ip).key("error").null().endObject();
    } else if (!isIp(ip)) {
      w.beginObject().key("ip").string(ip).key("error").beginObject();
      w.key("code").string("invalid_ip").key("message").string("not a valid IP address");
      w.endObject().endObject();
    } else if (isReservedIp(ip)) {
      w.beginObject().key("ip").string(ip).key("error").beginObject();
      w.key("code").string("reserved_address").key("message").string("reserved and private addresses are not supported");
      w.endObject().endObject();
    } else {
      writeVpnRow(w, ip, c.keyKind == KeyKind::Basic);
    }
  }
  w.endArray().endObject();
  return Reply::json(200, std::move(out));
}

namespace {

constexpr std::array<std::string_view, 9> kFreeProviders{
    "gmail.com", "yahoo.com", "outlook.com", "hotmail.com", "aol.com",
    "icloud.com", "proton.me", "gmx.de", "mail.ru"};
// Matched anywhere in the domain, so mytempmail.net counts, whereas the free providers above must
// match the domain exactly.
constexpr std::array<std::string_view, 5> kDisposableMarks{"tempmail", "throwaway", "disposable",
                                                           "trashmail", "10minute"};

struct EmailFacts {
  bool format, dns, smtp, catchAll, free, disposable;
  std::string local, domain;
};

// Works from the text alone, with no lookup. The checks form a chain: dns needs a good format, and
// smtp and catchAll need dns, so a malformed address fails all four. free and disposable look only
// at the domain and can hold regardless.
EmailFacts emailFacts(std::string_view email) {
  EmailFacts f{};
  const auto at = email.rfind('@');
  f.format = at != std::string_view::npos && at > 0 && at + 1 < email.size() &&
             email.find('@') == at && email.find(' ') == std::string_view::npos &&
             email.substr(at + 1).find('.') != std::string_view::npos;
  f.local = at == std::string_view::npos ? std::string(email) : std::string(email.substr(0, at));
  // Only the domain is lower-cased, which the provider comparison below relies on; the local part
  // keeps its spelling.
  f.domain = at == std::string_view::npos ? "" : core::toLowerAscii(email.substr(at + 1));
  f.dns = f.format && !hasWord(f.domain, "nxdomain");
  f.smtp = f.dns && !hasWord(f.local, "nomailbox");
  f.catchAll = f.dns && hasWord(f.domain, "catchall");
  f.free = std::find(kFreeProviders.begin(), kFreeProviders.end(), f.domain) != kFreeProviders.end();
  f.disposable = false;
  for (auto mark : kDisposableMarks) {
    if (f.domain.find(mark) != std::string::npos) f.disposable = true;
  }
  return f;
}

}  // namespace

// Adds keys to an object that the caller has already opened and will close. A disabled check
// leaves its key out altogether, while mxRecords is written regardless of the switches.
void writeEmailChecks(JsonWriter& w, std::string_view email, const EmailChecks& on) {
  const EmailFacts f = emailFacts(email);
  // Marker words in the address choose how the results are spelled: JSON booleans, upper-case text
  // or, by default, lower-case text. If both are present, booleans win.
  const bool asBool = hasWord(email, "checks-bool");
  const bool asUpper = hasWord(email, "checks-upper");
  auto check = [&](std::string_view key, bool enabled, bool value) {
    if (!enabled) return;
    w.key(key);
    if (asBool) w.boolean(value);
    else if (asUpper) w.string(value ? "TRUE" : "FALSE");
    else w.string(value ? "true" : "false");
  };
  check("formatCheck", on.format, f.format);
  check("smtpCheck", on.smtp, f.smtp);
  check("dnsCheck", on.dns, f.dns);
  check("freeCheck", on.free, f.free);
  check("disposableCheck", on.disposable, f.disposable);
  check("catchAllCheck", on.catchAll, f.catchAll);
  w.key("mxRecords").beginArray();
  if (f.dns) w.string("mx1." + f.domain).string("mx2." + f.domain);
  w.endArray();
}

// Marker words come first and override the facts, and "risky" can be reached only through one.
// Otherwise a failed format, dns or smtp check means "invalid", and a catch-all domain gives
// "unknown" because it is tested before "ok".
std::string emailVerdict(std::string_view email) {
  if (hasWord(email, "verify-invalid")) return "invalid";
  if (hasWord(email, "verify-unknown")) return "unknown";
  if (hasWord(email, "verify-risky")) return "risky";
  const EmailFacts f = emailFacts(email);
  if (!f.format || !f.dns || !f.smtp) return "invalid";
  if (f.catchAll) return "unknown";
  return "ok";
}

// A malformed address is not refused: it gets a 200 whose checks report the failure. Only a
// missing or blank one is an error.
Reply genEmailVerification(const Call& c) {
  const auto email = c.param("emailAddress");
  if (!email || core::isBlank(*email)) return c.invalid("emailAddress is required");
  const std::string e(core::trimSpace(*email));
  auto enabled = [&](std::string_view name) {
    const auto p = c.param(name);
    // Checks are on unless switched off: only the exact value "0" disables one, so "false" or an
    // empty value leaves it on. No parameter controls the format check, which keeps the default
    // from EmailChecks.
    return !p || *p != "0";
  };
  EmailChecks on;
  on.dns = enabled("validateDNS");
  on.smtp = enabled("validateSMTP");
  on.catchAll = enabled("checkCatchAll");
  on.free = enabled("checkFree");
  on.disposable = enabled("checkDisposable");
  const EmailFacts f = emailFacts(e);
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("username").string(f.local);
  w.key("domain").string(f.domain);
  w.key("emailAddress").string(e);
  writeEmailChecks(w, e, on);
  w.key("audit").beginObject();
  w.key("auditCreatedDate").string(whoisDate(kReferenceUnix));
  w.key("auditUpdatedDate").string(whoisDate(kReferenceUnix));
  w.endObject();
  w.endObject();
  return Reply::json(200, std::move(out));
}

Reply genScreenshot(const Call& c) {
  const auto url = c.param("url");
  if (!url || core::isBlank(*url)) return c.invalid("url is required");
  const std::string u(core::trimSpace(*url));
  const std::string lower = core::toLowerAscii(u);
  if (!core::startsWith(lower, "http://") && !core::startsWith(lower, "https://")) {
    return c.invalid("url must be an http or https address");
  }
  const std::string type = core::toLowerAscii(c.param("type").value_or("png"));
  if (type != "png" && type != "jpg" && type != "pdf") return c.invalid("type must be png, jpg or pdf");
  bool bad = false;
  // Both sizes are parsed for every type, so a width that isn't an integer is refused even for a
  // pdf, though only png uses the values.
  const auto width = c.integer("width", &bad);
  if (bad) return c.invalid("width must be an integer");
  const auto height = c.integer("height", &bad);
  if (bad) return c.invalid("height must be an integer");
  // The png is drawn at one fortieth of the requested size, 32 by 20 for the default 1280 by 800,
  // and its last argument is the low 24 bits of the address's hash.
  const std::string image = type == "pdf"   ? pdfDocument(u)
                            : type == "jpg" ? jpegImage()
                                            : pngImage(static_cast<int>(width.value_or(1280) / 40),
                                                       static_cast<int>(height.value_or(800) / 40),
                                                       static_cast<std::uint32_t>(hash64(u) & 0xffffff));
  const std::string mime = type == "pdf" ? "application/pdf" : type == "jpg" ? "image/jpeg" : "image/png";
  const bool base64 = core::equalsIgnoreCaseAscii(c.param("imageOutputFormat").value_or(""), "base64");
  const std::string& form = c.shaping.screenshot;
  // The shaping outranks the request: "binary" sends raw bytes even if base64 was asked for, and
  // any other non-empty form sends text even if it wasn't.
  if (form == "binary" || (!base64 && form.empty())) return Reply::text(200, mime, image);
  // The @ signs and spaces lie outside the base64 alphabet, so a strict decoder has to reject this
  // body, which still arrives with status 200.
  if (form == "invalid") return Reply::text(200, "text/plain", "this is not base64 data @@@");
  std::string text = core::base64Encode(image);
  if (form == "datauri") text = "data:" + mime + ";base64," + text;
  if (form == "wrapped") {  // MIME's lines: 76 characters, each ended by CR LF
    std::string lines;
    // append stops at the end of the text, so the last line may be shorter: 200 characters become
    // lines of 76, 76 and 48. The last line gets its CR LF as well.
    for (std::size_t at = 0; at < text.size(); at += 76) lines.append(text, at, 76).append("\r\n");
    text = std::move(lines);
  }
  return Reply::text(200, "text/plain", std::move(text));
}

namespace {

struct Product {
  int id;
  std::string_view name;
  std::int64_t credits;  // for an ordinary account
};
// In the upstream's order, not by ID.
constexpr std::array<Product, 13> kProducts{{
    {14, "Domain Insight Bundle", 1000000000},
    {1, "Registry Lookup API", 4980},
    {8, "Address Location API", 9950},
    {92, "Anonymizer Detection API", 420},
    {26, "Name Record API", 2500},
    {20, "Domain Trust API", 750},
    {21, "Site Topic API", 1200},
    {23, "Address Range API", 880},
    {27, "Page Capture API", 310},
    {61, "Certificate Chain API", 640},
    {75, "Mailbox Check API v3", 3000},
    {76, "Threat Signal API", 15000},
    {31, "Bulk Address Location API", 100000},
}};

}  // namespace

// Lists every product for every key, in table order; the kind of key changes only the credits.
Reply genAccountBalance(const Call& c) {
  std::string out;
  JsonWriter w(out);
  w.beginObject().key("data").beginArray();
  for (const Product& p : kProducts) {
    std::int64_t credits = p.credits;
    // Low, Empty and Unlimited replace the table's figure with one value for all products. Other
    // kinds, Basic among them, keep the ordinary credits.
    switch (c.keyKind) {
      case KeyKind::Low: credits = 42; break;
      case KeyKind::Empty: credits = 0; break;
      case KeyKind::Unlimited: credits = 1000000000; break;
      default: break;
    }
    w.beginObject();
    w.key("product_id").number(p.id);
    w.key("credits").number(credits);
    w.key("product").beginObject().key("id").number(p.id).key("name").string(p.name).endObject();
    w.endObject();
  }
  w.endArray().endObject();
  return Reply::json(200, std::move(out));
}

}  // namespace velloran::sim
