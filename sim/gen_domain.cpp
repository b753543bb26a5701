// Answers of the single-domain services: WHOIS, domain info, DNS lookup and
// history, SSL certificates, reputation, categorisation, typosquatting and
// threat intelligence.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/json_writer.hpp"
#include "core/strings.hpp"
#include "sim/call.hpp"

namespace velloran::sim {

namespace {

using core::JsonWriter;

// Invents the answers from the request itself. Handlers check their parameters, build a seed text
// from a service prefix and the subject, draw values from an Rng and write them straight into a
// JsonWriter. Dates count from kReferenceUnix instead of the clock. factsFor() is the common
// source for registration data, so WHOIS, domain info and the NS and SOA records agree about a
// name. Special words in the input, such as "nxdomain" or "parked", force an outcome. The order of
// draws matters: an added or removed draw changes the values drawn after it from the same Rng.
std::string upper(std::string_view s) { return core::toUpperAscii(s); }

// Writes one object as a value, so the caller must have written the key. The raw text is shorter
// than the fields: it leaves out state and postal code and gives the country as its code.
void writeContact(JsonWriter& w, const Contact& c, bool rawText) {
  w.beginObject();
  w.key("name").string(c.name);
  w.key("organization").string(c.organization);
  w.key("street1").string(c.street);
  w.key("city").string(c.city);
  w.key("state").string(c.state);
  w.key("postalCode").string(c.postalCode);
  w.key("country").string(c.country);
  w.key("countryCode").string(c.countryCode);
  w.key("email").string(c.email);
  w.key("telephone").string(c.telephone);
  if (rawText) {
    w.key("rawText").string(fmt::format("Name: {}\nOrganization: {}\nStreet: {}\nCity: {}\n"
                                        "Country: {}\nEmail: {}\nPhone: {}",
                                        c.name, c.organization, c.street, c.city, c.countryCode,
                                        c.email, c.telephone));
  }
  w.endObject();
}

// Builds the text from the same facts as the structured fields, so the two agree and a redacted
// registrant is redacted here too. Of the three contacts, just the registrant appears.
std::string whoisRawText(const DomainFacts& f) {
  std::string t = fmt::format(
      "Domain Name: {}\nRegistry Domain ID: {}_DOMAIN{}-SIM\nRegistrar WHOIS Server: {}\n"
      "Updated Date: {}\nCreation Date: {}\nRegistrar Registration Expiration Date: {}\n"
      "Registrar: {}\nRegistrar IANA ID: {}\n",
      upper(f.domain), hash64(f.domain) % 10000000000ULL, upper(tldOf(f.domain)),
      f.registrar->whoisServer, isoDateTime(f.updated), isoDateTime(f.created),
      isoDateTime(f.expires), f.registrar->name, f.registrar->ianaId);
  for (const auto& s : f.status) t += fmt::format("Domain Status: {}\n", s);
  t += fmt::format("Registrant Name: {}\nRegistrant Organization: {}\nRegistrant Country: {}\n"
                   "Registrant Email: {}\n",
                   f.registrant.name, f.registrant.organization, f.registrant.countryCode,
                   f.registrant.email);
  for (const auto& ns : f.nameServers) t += fmt::format("Name Server: {}\n", upper(ns));
  t += "DNSSEC: unsigned\n>>> Last update of WHOIS database: " + isoDateTime(kReferenceUnix) +
       " <<<";
  return t;
}

// Also writes an object as a value. The "ips" list is left empty whatever the facts hold, and the
// raw text ends each host with a newline.
void writeNameServers(JsonWriter& w, const DomainFacts& f, bool rawText) {
  w.beginObject().key("hostNames").beginArray();
  for (const auto& ns : f.nameServers) w.string(ns);
  w.endArray().key("ips").beginArray().endArray();
  if (rawText) {
    std::string raw;
    for (const auto& ns : f.nameServers) raw += ns + "\n";
    w.key("rawText").string(raw);
  }
  w.endObject();
}

// Whole days up to the reference time. The part of a day that factsFor() adds to the age is
// dropped by the integer division: 200 days and 5 hours give 200.
std::int64_t ageInDays(const DomainFacts& f) { return (kReferenceUnix - f.created) / kDay; }

}  // namespace

// Trims and lower-cases the name before seeding, so " Example.COM " and "example.com" get the same
// facts. A subdomain is its own seed and gets facts unrelated to those of its parent.
DomainFacts factsFor(std::string_view domainIn) {
  DomainFacts f;
  f.domain = core::toLowerAscii(core::trimSpace(domainIn));
  Rng rng("facts|" + f.domain);
  // Uses no draw. The remaining facts are filled in even for an available name; it is up to the
  // writers to leave them out.
  f.available = core::startsWith(wordOf(f.domain), "available");
  f.created = kReferenceUnix - rng.range(200, 10500) * kDay - rng.range(0, kDay - 1);
  // Takes the earlier of a recent date and a date at least 30 days after creation, so the update
  // does not land after the reference time.
  f.updated = std::min(kReferenceUnix - rng.range(1, 300) * kDay, f.created + 30 * kDay +
                                                                      rng.range(0, 3000) * kDay);
  // The recent date can precede the creation of a young domain. Created 200 days ago with a drawn
  // update 290 days ago, the update would come first, so it becomes one day after creation, 199
  // days ago.
  if (f.updated < f.created) f.updated = f.created + kDay;
  // The expiry lies at least 20 days ahead, so these facts do not describe a lapsed registration.
  f.expires = kReferenceUnix + rng.range(20, 1100) * kDay;
  // Stores the address of the object that registrarFor() returns, so that object must outlive the
  // facts and their copies.
  f.registrar = &registrarFor(rng);
  f.redacted = rng.chance(35);
  // The contacts are drawn even if they are redacted next. This keeps the later draws, for name
  // servers and status, in the same place either way.
  f.registrant = contactFor(rng, f.domain);
  f.admin = contactFor(rng, f.domain);
  f.tech = contactFor(rng, f.domain);
  if (f.redacted) {
    // Overwrites the contacts in place. City, state, postal code and country keep their drawn
    // values, so a redacted record still shows a location.
    for (Contact* c : {&f.registrant, &f.admin, &f.tech}) {
      c->name = "REDACTED FOR PRIVACY";
      c->organization = "Shielded Contact Services";
      c->street = "REDACTED FOR PRIVACY";
      // Hashing the city with the domain lets contacts in different cities have different
      // addresses. The remainder keeps the local part to at most eight digits.
      c->email = fmt::format("{}@shielded-contacts.example", hash64(f.domain + c->city) % 100000000);
      c->telephone = "REDACTED FOR PRIVACY";
    }
  }
  const std::string_view server = f.registrar->whoisServer;
  // Drops the first label of the WHOIS server: "whois.reg.example" becomes "reg.example", which
  // gives "ns1.reg.example". Without a dot, find() returns npos, adding 1 wraps to 0 and the whole
  // name is used.
  const std::string dnsHost(server.substr(server.find('.') + 1));
  // Either branch leaves two servers. The SOA record takes the first one without checking for an
  // empty list.
  if (rng.chance(30)) {
    f.nameServers = {"ns1." + f.domain, "ns2." + f.domain};
  } else {
    f.nameServers = {"ns1." + dnsHost, "ns2." + dnsHost};
  }
  f.status = {"clientTransferProhibited"};
  if (rng.chance(50)) f.status.push_back("clientDeleteProhibited");
  if (rng.chance(25)) f.status.push_back("serverUpdateProhibited");
  return f;
}

// Writes one complete object as a value, for both the single and the bulk service. It derives the
// facts from the name itself, so callers pass just the name and the options.
void writeWhoisRecord(JsonWriter& w, std::string_view domain, const WhoisOptions& opt) {
  const DomainFacts f = factsFor(domain);
  const std::string ext = tldOf(f.domain);
  w.beginObject();
  // An available name gets a short record without dates, contacts or name servers. This branch
  // closes its own object and returns; of the options, just the availability one has an effect
  // here.
  if (f.available) {
    w.key("domainName").string(f.domain);
    w.key("parseCode").number(0);
    w.key("dataError").string("MISSING_WHOIS_DATA");
    if (opt.availability) w.key("domainAvailability").string("AVAILABLE");
    w.key("registryData").beginObject();
    w.key("domainName").string(f.domain).key("parseCode").number(0);
    w.key("dataError").string("MISSING_WHOIS_DATA").endObject();
    w.key("domainNameExt").string(ext);
    w.key("estimatedDomainAge").number(0);
    w.endObject();
    return;
  }
  w.key("createdDate").string(isoDateTimeOffset(f.created));
  w.key("updatedDate").string(isoDateTimeOffset(f.updated));
  w.key("expiresDate").string(isoDateTimeOffset(f.expires));
  // registryOnly drops the contacts and the top-level raw texts. The raw text inside registryData
  // depends on rawTexts alone.
  if (!opt.registryOnly) {
    w.key("registrant");
    writeContact(w, f.registrant, opt.rawTexts);
    w.key("administrativeContact");
    writeContact(w, f.admin, opt.rawTexts);
    w.key("technicalContact");
    writeContact(w, f.tech, opt.rawTexts);
  }
  w.key("domainName").string(f.domain);
  w.key("nameServers");
  writeNameServers(w, f, opt.rawTexts);
  w.key("status").string(core::join(f.status, " "));
  // Built once because up to three members use it; strippedText is the same text as rawText.
  const std::string raw = whoisRawText(f);
  if (opt.rawTexts && !opt.registryOnly) {
    w.key("rawText").string(raw);
    w.key("strippedText").string(raw);
  }
  w.key("audit").beginObject();
  // The audit dates are fixed offsets from the reference time, the same for every registered name.
  w.key("createdDate").string(whoisDate(kReferenceUnix - 40 * kDay));
  w.key("updatedDate").string(whoisDate(kReferenceUnix - 2 * kDay));
  w.endObject();
  w.key("registrarName").string(f.registrar->name);
  w.key("registrarIANAID").string(std::to_string(f.registrar->ianaId));
  w.key("createdDateNormalized").string(whoisDate(f.created));
  w.key("updatedDateNormalized").string(whoisDate(f.updated));
  w.key("expiresDateNormalized").string(whoisDate(f.expires));
  w.key("registryData").beginObject();
  w.key("createdDate").string(isoDateTimeOffset(f.created));
  w.key("updatedDate").string(isoDateTimeOffset(f.updated));
  w.key("expiresDate").string(isoDateTimeOffset(f.expires));
  w.key("domainName").string(f.domain);
  w.key("nameServers");
  writeNameServers(w, f, opt.rawTexts);
  w.key("status").string(core::join(f.status, " "));
  if (opt.rawTexts) w.key("rawText").string(raw);
  w.key("parseCode").number(251);
  w.key("registrarName").string(f.registrar->name);
  w.key("registrarIANAID").string(std::to_string(f.registrar->ianaId));
  // Made from the extension, so it differs from the registrar's server that the raw text names.
  w.key("whoisServer").string(fmt::format("whois.nic{}.example", ext));
  w.key("estimatedDomainAge").number(ageInDays(f));
  w.endObject();
  // Written even when registryOnly leaves out the contacts. For a redacted domain it is the
  // shielded address.
  w.key("contactEmail").string(f.registrant.email);
  w.key("domainNameExt").string(ext);
  w.key("estimatedDomainAge").number(ageInDays(f));
  w.key("parseCode").number(3579);
  w.key("dataSource").string(opt.rdap ? "RDAP" : "WHOIS");
  if (opt.ips) w.key("ips").beginArray().string(ipv4For(f.domain)).endArray();
  if (opt.availability) w.key("domainAvailability").string("UNAVAILABLE");
  // Needs both the option and a redacted record; asking for proxy data on an open record adds
  // nothing.
  if (opt.proxyData && f.redacted) {
    w.key("privateWhoisProxy").beginObject();
    w.key("name").string("Shielded Contact Services");
    w.key("email").string("privacy@shielded-contacts.example");
    w.endObject();
  }
  w.endObject();
}

Reply genWhois(const Call& c) {
  const auto domain = c.text("domainName");
  if (!domain || core::isBlank(*domain)) return c.invalid("domainName is required");
  bool bad = false;
  const auto rdap = c.integer("rdap", &bad);
  // 0, 1 and 2 are all accepted, but just 1 changes the answer, and then only the dataSource
  // label. A missing value acts like 0.
  if (bad || (rdap && (*rdap < 0 || *rdap > 2))) return c.invalid("rdap must be 0, 1 or 2");
  WhoisOptions opt;
  opt.rdap = rdap && *rdap == 1;
  // The parameter is a negative, so raw texts are on unless the caller turns them off.
  opt.rawTexts = !c.flag("ignoreRawTexts");
  opt.ips = c.flag("ip");
  opt.availability = c.flag("da");
  opt.registryOnly = c.flag("thinWhois");
  opt.proxyData = c.flag("checkProxyData");
  std::string out;
  JsonWriter w(out);
  w.beginObject().key("WhoisRecord");
  writeWhoisRecord(w, *domain, opt);
  w.endObject();
  return Reply::json(200, std::move(out));
}

Reply genDomainInfo(const Call& c) {
  const auto domain = c.param("domainName");
  if (!domain || core::isBlank(*domain)) return c.invalid("domainName is required");
  const DomainFacts f = factsFor(*domain);
  // A seed of its own, so draws made here cannot shift the facts shared with the other services.
  Rng rng("info|" + f.domain);
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("domainName").string(f.domain);
  w.key("domainNameExt").string(tldOf(f.domain));
  w.key("isAvailable").boolean(f.available);
  // For an available name the answer ends after isAvailable.
  if (!f.available) {
    // The profile fills the contacts that the current record redacts from
    // older records.
    const DomainFacts clear = [&] {
      // Starts from a copy and redraws the two contacts written below from a separate seed. The
      // technical contact keeps its redacted text, which does not show because it is not written.
      DomainFacts g = f;
      Rng r2("history-contact|" + f.domain);
      g.registrant = contactFor(r2, f.domain);
      g.admin = contactFor(r2, f.domain);
      return g;
    }();
    // Binds to one of two locals that live until the end of the block, so nothing is copied. An
    // open record shows the same contacts as WHOIS does.
    const DomainFacts& shown = f.redacted ? clear : f;
    w.key("createdDate").string(isoDateTime(f.created));
    w.key("updatedDate").string(isoDateTime(f.updated));
    w.key("expiresDate").string(isoDateTime(f.expires));
    w.key("domainAge").number(ageInDays(f));
    w.key("registrarName").string(f.registrar->name);
    w.key("registrarIANAID").string(std::to_string(f.registrar->ianaId));
    w.key("whoisServer").string(f.registrar->whoisServer);
    w.key("nameServers").beginArray();
    for (const auto& ns : f.nameServers) w.string(ns);
    w.endArray();
    w.key("status").beginArray();
    for (const auto& s : f.status) w.string(s);
    w.endArray();
    w.key("registrant");
    writeContact(w, shown.registrant, false);
    w.key("administrativeContact");
    writeContact(w, shown.admin, false);
    w.key("filledFromHistory").beginArray();
    // A fixed list, filled exactly when the contacts shown came from the redrawn copy. For an open
    // record it is empty and the count of historical records is 0.
    if (f.redacted) {
      for (auto field : {"registrant.name", "registrant.organization", "registrant.email",
                         "administrativeContact.name", "administrativeContact.email"}) {
        w.string(field);
      }
    }
    w.endArray();
    w.key("historicalRecordsUsed").number(f.redacted ? rng.range(2, 12) : 0);
  }
  w.endObject();
  return Reply::json(200, std::move(out));
}

namespace {

// The type names a lookup accepts, apart from CAA, which is checked separately. The order matters:
// a type without an entry in dnsTypeCode()'s own table gets its number from its position here, so
// new names belong at the end.
constexpr std::array<std::string_view, 52> kDnsTypes{
    "A",     "GPOS",   "NS",      "AAAA",       "MD",   "LOC",   "MF",    "NXT",   "CNAME",
    "EID",   "SOA",    "NIMLOC",  "MB",         "SRV",  "MG",    "ATMA",  "MR",    "NAPTR",
    "NULL",  "KX",     "WKS",     "CERT",       "PTR",  "A6",    "HINFO", "DNAME", "MINFO",
    "APL",   "MX",     "DS",      "TXT",        "SSHFP", "RP",   "IPSECKEY", "AFSDB", "RRSIG",
    "X25",   "NSEC",   "ISDN",    "DNSKEY",     "RT",   "DHCID", "NSAP",  "NSEC3", "NSAP_PTR",
    "NSEC3PARAM", "SIG", "TLSA",  "KEY",        "ANY",  "PX",    "DLV"};

// Common types have their own code and the rest get 100 plus their index: "GPOS" at index 1 gives
// 101. With 52 names the highest such number is 151, clear of the codes in the table. An unknown
// name gives 0.
int dnsTypeCode(std::string_view t) {
  static constexpr std::array<std::pair<std::string_view, int>, 14> kCodes{{
      {"A", 1}, {"NS", 2}, {"CNAME", 5}, {"SOA", 6}, {"PTR", 12}, {"MX", 15}, {"TXT", 16},
      {"AAAA", 28}, {"SRV", 33}, {"DS", 43}, {"DNSKEY", 48}, {"CAA", 257}, {"ANY", 255},
      {"TLSA", 52}}};
  for (auto [name, code] : kCodes) {
    if (name == t) return code;
  }
  for (std::size_t i = 0; i < kDnsTypes.size(); ++i) {
    if (kDnsTypes[i] == t) return static_cast<int>(100 + i);
  }
  return 0;
}

// Writes the members that all record types share, then lets `fields` add the specific ones before
// the object closes. The callback runs during this call, so callers may capture their locals by
// reference. The domain must come without a trailing dot, since one is added here.
void writeDnsRecord(JsonWriter& w, std::string_view domain, std::string_view type, int ttl,
                    std::string_view rdata, const std::function<void(JsonWriter&)>& fields) {
  const int code = dnsTypeCode(type);
  w.beginObject();
  w.key("type").number(code);
  w.key("dnsType").string(type);
  w.key("name").string(std::string(domain) + ".");
  w.key("ttl").number(ttl);
  w.key("rRsetType").number(code);
  // One line in zone file form, which has to say the same as the separate fields that the callback
  // writes.
  w.key("rawText").string(fmt::format("{}.\t{}\tIN\t{}\t{}", domain, ttl, type, rdata));
  fields(w);
  w.endObject();
}

void writeDnsRecords(JsonWriter& w, const std::string& d, std::string_view type) {
  // The type is part of the seed, so the records of one type do not depend on which others are
  // asked for: "A" and "A,MX" give the same addresses. An accepted type without a branch below
  // writes no records.
  Rng rng(fmt::format("dns|{}|{}", d, type));
  const DomainFacts f = factsFor(d);
  if (type == "A") {
    const int n = static_cast<int>(rng.range(1, 3));
    for (int i = 0; i < n; ++i) {
      // The index in the key gives each A record a lookup of its own.
      const std::string ip = ipv4For(fmt::format("{}#{}", d, i));
      writeDnsRecord(w, d, "A", 300, ip, [&](JsonWriter& w2) { w2.key("address").string(ip); });
    }
  } else if (type == "AAAA") {
    // The 2001:db8 prefix is reserved for documentation, so the address cannot belong to a real
    // host.
    const std::string ip = fmt::format("2001:db8:{:x}::{:x}", rng.below(0xffff), rng.below(0xffff));
    writeDnsRecord(w, d, "AAAA", 300, ip, [&](JsonWriter& w2) { w2.key("address").string(ip); });
  } else if (type == "MX") {
    for (int i = 1; i <= 2; ++i) {
      // Built on apexOf(), so a subdomain names the same mail hosts as its parent. Priorities are
      // 10 and 20.
      const std::string target = fmt::format("mx{}.{}.", i, apexOf(d));
      writeDnsRecord(w, d, "MX", 3600, fmt::format("{} {}", i * 10, target), [&](JsonWriter& w2) {
        w2.key("target").string(target).key("priority").number(i * 10);
      });
    }
  } else if (type == "NS") {
    for (const auto& ns : f.nameServers) {
      const std::string target = ns + ".";
      writeDnsRecord(w, d, "NS", 86400, target,
                     [&](JsonWriter& w2) { w2.key("target").string(target); });
    }
  } else if (type == "SOA") {
    const std::string host = f.nameServers.front() + ".";
    const std::string admin = "hostmaster." + apexOf(d) + ".";
    // The draw changes just the last two digits: 2025050100 to 2025050199.
    const std::int64_t serial = 2025050100 + rng.range(0, 99);
    writeDnsRecord(w, d, "SOA", 3600,
                   fmt::format("{} {} {} 7200 3600 1209600 300", host, admin, serial),
                   [&](JsonWriter& w2) {
                     w2.key("admin").string(admin).key("host").string(host);
                     w2.key("expire").number(1209600).key("minimum").number(300);
                     w2.key("refresh").number(7200).key("retry").number(3600);
                     w2.key("serial").number(serial);
                   });
  } else if (type == "TXT") {
    const std::array<std::string, 2> texts{
        fmt::format("v=spf1 include:_spf.{} -all", apexOf(d)),
        fmt::format("site-verification={:016x}", hash64("verify|" + d))};
    for (const auto& t : texts) {
      // The raw form puts the text in quotes as a zone file does, while the "strings" member holds
      // it without them.
      writeDnsRecord(w, d, "TXT", 3600, "\"" + t + "\"", [&](JsonWriter& w2) {
        w2.key("strings").beginArray().string(t).endArray();
      });
    }
  } else if (type == "CNAME") {
    // DNS does not allow a CNAME beside the SOA and NS records that a zone apex must have, so an
    // apex name gets no record here.
    if (d != apexOf(d)) {
      const std::string alias = fmt::format("{}.edge.copperleaf-cdn.example.", wordOf(d));
      writeDnsRecord(w, d, "CNAME", 300, alias,
                     [&](JsonWriter& w2) { w2.key("alias").string(alias); });
    }
  } else if (type == "CAA") {
    writeDnsRecord(w, d, "CAA", 3600, "0 issue \"ca.sim-trust.example\"", [&](JsonWriter& w2) {
      w2.key("flags").number(0).key("tag").string("issue").key("value").string("ca.sim-trust.example");
    });
  }
}

}  // namespace

Reply genDnsLookup(const Call& c) {
  const auto domain = c.param("domainName");
  if (!domain || core::isBlank(*domain)) return c.invalid("domainName is required");
  const std::string d = core::toLowerAscii(core::trimSpace(*domain));
  const std::string typeParam(c.param("type").value_or("A"));
  std::vector<std::string> types;
  // Matched exactly, including case. It stands for these six types, so CNAME and CAA have to be
  // asked for by name.
  if (typeParam == "_all") {
    types = {"A", "AAAA", "MX", "NS", "SOA", "TXT"};
  } else {
    for (const auto& piece : core::split(typeParam, ',')) {
      const std::string t = upper(core::trimSpace(piece));
      // One bad piece rejects the whole request, and so does a blank one, as in "A, ,MX". CAA is
      // let through by name because kDnsTypes does not hold it.
      if (t.empty() || (t != "CAA" && std::find(kDnsTypes.begin(), kDnsTypes.end(), t) == kDnsTypes.end())) {
        return c.invalid(fmt::format("Invalid DNS record type: \"{}\"", core::trimSpace(piece)));
      }
      // Drops repeats but keeps the order of first mention: "mx,A,MX" becomes MX, A.
      if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
    }
  }
  const bool nx = hasWord(d, "nxdomain");
  std::string out;
  JsonWriter w(out);
  w.beginObject().key("DNSData").beginObject();
  w.key("domainName").string(d);
  w.key("types").beginArray();
  for (const auto& t : types) w.number(dnsTypeCode(t));
  w.endArray();
  w.key("dnsTypes").string(core::join(types, ","));
  w.key("audit").beginObject();
  w.key("createdDate").string(whoisDate(kReferenceUnix));
  w.key("updatedDate").string(whoisDate(kReferenceUnix));
  w.endObject();
  w.key("dnsRecords").beginArray();
  // A name with the word "nxdomain" still gets status 200 and the list of types, just with no
  // records.
  if (!nx) {
    for (const auto& t : types) writeDnsRecords(w, d, t);
  }
  w.endArray();
  w.endObject().endObject();
  return Reply::json(200, std::move(out));
}

// A missing recordType or searchType turns into an empty text and fails the same test as a wrong
// one. Only the subject that the search direction needs is required; the other may be absent.
Reply genDnsHistory(const Call& c) {
  const std::string recordType = core::toLowerAscii(c.text("recordType").value_or(""));
  if (recordType != "a" && recordType != "aaaa") return c.invalid("recordType must be a or aaaa");
  const std::string searchType = core::toLowerAscii(c.text("searchType").value_or(""));
  if (searchType != "forward" && searchType != "reverse") {
    return c.invalid("searchType must be forward or reverse");
  }
  const auto domain = c.text("domainName");
  const auto ip = c.text("ipAddress");
  if (searchType == "forward" && (!domain || domain->empty())) {
    return c.invalid("domainName is required for a forward search");
  }
  if (searchType == "reverse" && (!ip || ip->empty())) {
    return c.invalid("ipAddress is required for a reverse search");
  }
  bool bad = false;
  const auto limit = c.integer("limit", &bad);
  if (bad || (limit && (*limit < 1 || *limit > 1000))) {
    return c.invalid("limit must be between 1 and 1000");
  }
  const std::string subject = searchType == "forward" ? core::toLowerAscii(*domain) : std::string(*ip);
  Rng rng(fmt::format("dnshistory|{}|{}|{}", searchType, recordType, subject));
  // value_or() evaluates its argument even when a record count was requested, so the draw takes
  // place either way and the dates below stay the same.
  const std::int64_t total =
      c.shaping.records.value_or(searchType == "forward" ? rng.range(2, 30) : rng.range(3, 200));
  // With 150 records and no limit, "size" is 100 and "total" is 150, which tells the caller that
  // more exist.
  const std::int64_t shown = std::min(total, limit.value_or(100));
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("size").number(shown);
  w.key("total").number(total);
  w.key("result").beginArray();
  // The rows run from newest to oldest without overlap. If one was last seen 5 days ago and lasted
  // 100 days, it began 105 days ago; a gap of 10 days then puts the end of the next row at 115
  // days ago.
  std::int64_t last = kReferenceUnix - rng.range(0, 20) * kDay;
  for (std::int64_t i = 0; i < shown; ++i) {
    const std::int64_t first = last - rng.range(10, 400) * kDay;
    std::string value;
    std::string holder;
    // A forward search keeps the domain fixed and varies the address, and a reverse search does
    // the opposite. The row index goes into the varying part to tell the rows apart.
    if (searchType == "forward") {
      holder = subject;
      value = recordType == "a" ? ipv4For(fmt::format("{}@{}", subject, i))
                                : fmt::format("2001:db8:{:x}::{:x}", rng.below(0xffff), i + 1);
    } else {
      holder = nameForTerm(wordOf(fmt::format("host{}.com", rng.below(1000))), static_cast<std::size_t>(i));
      value = subject;
    }
    w.beginObject();
    w.key("domain").string(holder);
    w.key("type").string(recordType);
    w.key("value").string(value);
    w.key("firstSeen").string(isoDate(first));
    w.key("lastSeen").string(isoDate(last));
    w.endObject();
    last = first - rng.range(1, 30) * kDay;
  }
  w.endArray();
  w.endObject();
  return Reply::json(200, std::move(out));
}

Reply genSslCertificates(const Call& c) {
  const auto domain = c.param("domainName");
  if (!domain || core::isBlank(*domain)) return c.invalid("domainName is required");
  const std::string d = core::toLowerAscii(core::trimSpace(*domain));
  Rng rng("ssl|" + d);
  const bool expired = hasWord(d, "expired");
  const bool selfSigned = hasWord(d, "self-signed");
  // A certificate lasts 90 days and began 10 to 80 days ago, so it has 10 to 80 days left. The
  // word "expired" moves it back by 120 days, which puts its end 40 to 110 days in the past.
  const std::int64_t start = kReferenceUnix - rng.range(10, 80) * kDay - (expired ? 120 * kDay : 0);
  const std::int64_t end = start + 90 * kDay;
  // Uses the first 16 of the 32 digest bytes as hex pairs with colons between them. The cast makes
  // each byte a number from 0 to 255, so it prints as two digits.
  auto serial = [&](std::string_view seed) {
    const std::string bytes = core::sha256(std::string(seed));
    std::string s;
    for (int i = 0; i < 16; ++i) {
      if (i) s += ":";
      s += fmt::format("{:02x}", static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]));
    }
    return s;
  };
  // `order` names the place in the chain and also seeds the serial number and the PEM text, so the
  // certificates of one chain differ. `leaf` selects the authentication type, the key size, the
  // alternative names and the CA flag.
  auto writeCert = [&](JsonWriter& w, std::string_view order, std::string_view subject,
                       std::string_view issuer, std::string_view issuerOrg, std::int64_t from,
                       std::int64_t to, bool leaf) {
    w.beginObject();
    w.key("chainOrder").string(order);
    w.key("authenticationType").string(leaf ? "domain" : "ca");
    w.key("validityStartDate").string(isoDateTime(from));
    w.key("validityEndDate").string(isoDateTime(to));
    w.key("serialNumber").string(serial(fmt::format("{}|{}", order, d)));
    w.key("signatureAlgorithm").string("sha256WithRSAEncryption");
    w.key("subject").beginObject().key("commonName").string(subject).endObject();
    w.key("issuer").beginObject();
    w.key("commonName").string(issuer).key("organization").string(issuerOrg).key("country").string("US");
    w.endObject();
    w.key("publicKey").beginObject().key("type").string("rsa").key("bits").number(leaf ? 2048 : 4096).endObject();
    w.key("extensions").beginObject();
    if (leaf) {
      w.key("subjectAlternativeNames").beginObject().key("dnsNames").beginArray();
      w.string(d).string("www." + apexOf(d));
      if (rng.chance(50)) w.string("mail." + apexOf(d));
      w.endArray().endObject();
    }
    w.key("basicConstraints").beginObject().key("ca").boolean(!leaf).endObject();
    w.endObject();
    // The body is the base64 form of two digests. It has the PEM frame but is not a certificate
    // that a TLS library could parse.
    w.key("pem").string("-----BEGIN CERTIFICATE-----\n" +
                        core::base64Encode(core::sha256(fmt::format("pem|{}|{}", order, d)) +
                                           core::sha256(d)) +
                        "\n-----END CERTIFICATE-----\n");
    w.endObject();
  };
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("domain").string(d);
  w.key("ip").string(ipv4For(d));
  w.key("port").number(443);
  w.key("trusted").boolean(!selfSigned && !expired);
  w.key("certificates").beginArray();
  // Subject and issuer are both the domain, so there is no chain to add and withChain has no
  // effect. The word "expired" can be combined with this case.
  if (selfSigned) {
    writeCert(w, "end-user", d, d, "", start, end, true);
  } else {
    writeCert(w, "end-user", d, "Sim Issuing CA R3", "Sim Trust Services", start, end, true);
    // Each issuer is the subject of the next certificate, and the root names itself. The names
    // must stay in step for the chain to link up.
    if (c.flag("withChain")) {
      writeCert(w, "intermediate", "Sim Issuing CA R3", "Sim Root CA X1", "Sim Trust Services",
                kReferenceUnix - 900 * kDay, kReferenceUnix + 900 * kDay, false);
      writeCert(w, "root", "Sim Root CA X1", "Sim Root CA X1", "Sim Trust Services",
                kReferenceUnix - 4000 * kDay, kReferenceUnix + 5000 * kDay, false);
    }
  }
  w.endArray();
  w.endObject();
  return Reply::json(200, std::move(out));
}

Reply genDomainReputation(const Call& c) {
  const auto domain = c.param("domainName");
  if (!domain || core::isBlank(*domain)) return c.invalid("domainName is required");
  const std::string mode = core::toLowerAscii(c.param("mode").value_or("fast"));
  if (mode != "fast" && mode != "full") return c.invalid("mode must be fast or full");
  const std::string d = core::toLowerAscii(core::trimSpace(*domain));
  Rng rng("reputation|" + d);
  // "phish" counts anywhere in the name, but "malware" has to be a word of its own:
  // "getphished.example" is bad and "malwarelab.example" is not.
  const bool bad = hasWord(d, "malware") || hasWord(d, "phish") || d.find("phish") != std::string::npos;
  struct Test {
    std::string_view name;
    int code;
    std::string_view warning;
    int penalty;
  };
  static constexpr std::array<Test, 3> kFast{{
      {"WHOIS Domain status", 84, "Domain was registered less than a year ago", 6},
      {"Malware databases check", 93, "Domain is listed in a malware database", 40},
      {"SSL certificate validity", 88, "Certificate expires within 30 days", 4},
  }};
  static constexpr std::array<Test, 5> kFull{{
      {"Mail servers configuration", 89, "No SPF record found", 5},
      {"Name servers configuration", 90, "Name servers are in the same /24 subnet", 3},
      {"SOA record configuration", 91, "SOA serial number does not follow the date format", 2},
      {"Spam and blackhole lists", 94, "An IP address of the domain is on a blackhole list", 12},
      {"SSL vulnerabilities", 95, "The server supports TLS 1.0", 4},
  }};
  double score = 100.0;
  std::string out;
  JsonWriter w(out);
  // The tests are written to a buffer of their own because the score comes before them in the
  // answer but is known only after they have run. The finished array is then inserted as raw JSON.
  std::string tests;
  JsonWriter t(tests);
  t.beginArray();
  auto run = [&](const Test& test) {
    // The malware test, code 93, follows the name and makes no draw; the others are left to
    // chance. Full mode raises that chance for the fast tests too, so the two modes can disagree
    // about the same test.
    const bool warn = test.code == 93 ? bad : rng.chance(mode == "full" ? 45 : 30);
    if (!warn) return;
    // Takes off the penalty plus 0.0 to 0.9. A malware hit with a draw of 5 costs 40.5 and leaves
    // 59.5 if nothing else warns.
    score -= test.penalty + static_cast<double>(rng.below(10)) / 10.0;
    t.beginObject();
    t.key("test").string(test.name).key("testCode").number(test.code);
    t.key("warnings").beginArray().string(test.warning).endArray();
    // The code of the test with 01 appended: 93 gives 9301.
    t.key("warningCodes").beginArray().number(test.code * 100 + 1).endArray();
    t.endObject();
  };
  for (const auto& test : kFast) run(test);
  if (mode == "full") {
    for (const auto& test : kFull) run(test);
  }
  t.endArray();
  w.beginObject();
  w.key("mode").string(mode);
  // With the present tables the penalties add up to 76, plus at most 8 times 0.9, so the score
  // stays at 16.8 or above. The floor matters once penalties are raised or tests added.
  w.key("reputationScore").number(std::max(0.0, score));
  w.key("testResults").raw(tests);
  w.endObject();
  return Reply::json(200, std::move(out));
}

namespace {

// The views point at string literals, so entries can be copied freely. An empty tier3 means that
// the category has two levels.
struct Category {
  std::string_view id, tier1, tier2, tier3;
};
constexpr std::array<Category, 12> kCategories{{
    {"IAB-596", "Technology & Computing", "Computing", "Internet"},
    {"IAB-619", "Technology & Computing", "Computing", "Computer Software and Applications"},
    {"IAB-52", "Business and Finance", "Business", "Business I.T."},
    {"IAB-391", "Personal Finance", "Banking", ""},
    {"IAB-473", "Shopping", "Online Shopping", ""},
    {"IAB-379", "News and Politics", "International News", ""},
    {"IAB-483", "Sports", "Soccer", ""},
    {"IAB-653", "Travel", "Travel Type", "Business Travel"},
    {"IAB-210", "Food & Drink", "Cooking", ""},
    {"IAB-132", "Education", "Online Education", ""},
    {"IAB-640", "Television", "Streaming", ""},
    {"IAB-286", "Healthy Living", "Fitness and Exercise", ""},
}};

// The name is that of the deepest level. For "IAB-391" the name is "Banking", the path "Personal
// Finance > Banking" and tier3 is null.
void writeCategory(JsonWriter& w, const Category& cat, double confidence) {
  std::string path = std::string(cat.tier1) + " > " + std::string(cat.tier2);
  if (!cat.tier3.empty()) path += " > " + std::string(cat.tier3);
  w.beginObject();
  w.key("id").string(cat.id);
  w.key("name").string(cat.tier3.empty() ? cat.tier2 : cat.tier3);
  w.key("path").string(path);
  w.key("tier1").string(cat.tier1);
  w.key("tier2").string(cat.tier2);
  if (cat.tier3.empty()) w.key("tier3").null(); else w.key("tier3").string(cat.tier3);
  w.key("tier4").null();
  w.key("confidence").number(confidence);
  w.endObject();
}

}  // namespace

Reply genCategorization(const Call& c) {
  const auto domain = c.text("domain");
  if (!domain || core::isBlank(*domain)) return c.invalid("domain is required");
  const std::string d = core::toLowerAscii(core::trimSpace(*domain));
  const std::string url(c.text("url").value_or(""));
  // The URL is part of the seed, so two pages of one domain can fall into different categories.
  Rng rng("categories|" + d + "|" + url);
  const bool parked = hasWord(d, "parked") || hasWord(url, "parked");
  const bool blocked = hasWord(d, "blocked") || hasWord(url, "blocked");
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("domain").string(d);
  w.key("url").string(url.empty() ? "https://" + d + "/" : url);
  std::vector<std::size_t> picked;
  // A parked page gets no category. The primary category is then null, the credit count 0 and the
  // abstain reason set, all from this one flag.
  if (!parked) {
    const std::size_t n = static_cast<std::size_t>(rng.range(1, 3));
    // Draws again on a repeat, so the picks are distinct. This ends because at most 3 of 12
    // entries are wanted; the table must not shrink below 3.
    while (picked.size() < n) {
      const std::size_t i = rng.below(kCategories.size());
      if (std::find(picked.begin(), picked.end(), i) == picked.end()) picked.push_back(i);
    }
  }
  // Between 0.78 and 0.97 for the first pick and 0.21 less for each one after it. The lowest
  // possible third value is 0.36, so none goes below zero.
  double confidence = 0.97 - static_cast<double>(rng.below(20)) / 100.0;
  w.key("categories").beginArray();
  for (std::size_t k = 0; k < picked.size(); ++k) {
    writeCategory(w, kCategories[picked[k]], confidence - static_cast<double>(k) * 0.21);
  }
  w.endArray();
  w.key("primary_category");
  if (picked.empty()) w.null(); else writeCategory(w, kCategories[picked[0]], confidence);
  w.key("taxonomy_version").string("3.1");
  w.key("credits_charged").number(parked ? 0 : 1);
  w.key("latency_ms").number(static_cast<int>(rng.range(180, 2400)));
  w.key("model").string("sim-categorizer-4");
  w.key("abstain").beginObject();
  w.key("is_abstained").boolean(parked);
  if (parked) w.key("reason").string("parked"); else w.key("reason").null();
  w.endObject();
  // The word "blocked" changes just this flag; the categories are picked as usual.
  w.key("source").beginObject().key("is_historical_fallback").boolean(blocked).endObject();
  w.key("error").null();
  w.endObject();
  return Reply::json(200, std::move(out));
}

namespace {

// Both services use the same seed and the same draws, so they report the same groups for a domain.
// The enriched form adds the member list.
Reply typosquatting(const Call& c, bool enriched) {
  const auto domain = c.param("domainName");
  if (!domain || core::isBlank(*domain)) return c.invalid("domainName is required");
  const std::string d = core::toLowerAscii(core::trimSpace(*domain));
  Rng rng("typo|" + d);
  // "nogroup" wins over "typo" when a name has both. Without either word the draw decides.
  const bool inGroup = !hasWord(d, "nogroup") && (hasWord(d, "typo") || rng.chance(60));
  std::string out;
  JsonWriter w(out);
  w.beginObject().key("domainName").string(d).key("result").beginArray();
  if (inGroup) {
    const int groups = static_cast<int>(rng.range(1, 2));
    for (int g = 0; g < groups; ++g) {
      const std::vector<std::string> variants = typoVariants(d, static_cast<std::size_t>(rng.range(4, 18)));
      w.beginObject();
      // The mask keeps 48 bits, which is what 12 hex digits can hold.
      w.key("groupId").string(fmt::format("grp-{:012x}", hash64(fmt::format("{}#{}", d, g)) & 0xffffffffffffULL));
      // Counts the queried domain as well, which the member list does not contain: 10 variants
      // give 11.
      w.key("domainsCount").number(static_cast<std::uint64_t>(variants.size() + 1));
      w.key("firstSeen").string(isoDate(kReferenceUnix - rng.range(30, 900) * kDay));
      w.key("lastSeen").string(isoDate(kReferenceUnix - rng.range(0, 20) * kDay));
      if (enriched) {
        w.key("domains").beginArray();
        for (const auto& v : variants) {
          // Members draw from a generator of their own. Using the shared one would make the second
          // group differ between the plain and the enriched answer.
          Rng vr("typo-member|" + v);
          w.beginObject();
          w.key("domainName").string(v);
          w.key("createdDate").string(isoDate(kReferenceUnix - vr.range(1, 700) * kDay));
          w.key("registrarName").string(registrarFor(vr).name);
          w.key("isActive").boolean(vr.chance(70));
          w.endObject();
        }
        w.endArray();
      }
      w.endObject();
    }
  }
  w.endArray().endObject();
  return Reply::json(200, std::move(out));
}

// The order of the tests decides. A URL also contains a slash, so "://" is looked for before the
// CIDR test. Hex text counts as a hash only at 32, 40 or 64 digits, the lengths of MD5, SHA-1 and
// SHA-256; other lengths fall through to "domain".
std::string iocTypeOf(std::string_view ioc) {
  if (ioc.find("://") != std::string_view::npos) return "URL";
  if (ioc.find('/') != std::string_view::npos) return "CIDR";
  if (isIp(ioc)) return ioc.find(':') != std::string_view::npos ? "IPv6" : "IPv4";
  const bool hex = !ioc.empty() && std::all_of(ioc.begin(), ioc.end(), [](char ch) {
    return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
  });
  if (hex && (ioc.size() == 32 || ioc.size() == 40 || ioc.size() == 64)) return "hash";
  return "domain";
}

}  // namespace

Reply genTyposquattingCheck(const Call& c) { return typosquatting(c, false); }
Reply genTyposquattingEnriched(const Call& c) { return typosquatting(c, true); }

Reply genThreatIntelligence(const Call& c) {
  const auto iocParam = c.param("ioc");
  if (!iocParam || core::isBlank(*iocParam)) return c.invalid("ioc is required");
  bool bad = false;
  const auto size = c.integer("size", &bad);
  if (bad || (size && (*size < 1 || *size > 10000))) return c.invalid("size must be between 1 and 10000");
  const std::string ioc(core::trimSpace(*iocParam));
  // The seed ignores case, while the rows return the indicator in the caller's spelling.
  Rng rng("threat|" + core::toLowerAscii(ioc));
  static constexpr std::array<std::string_view, 9> kThreats{
      "attack", "botnet", "C&C", "malware", "phishing", "spam", "suspicious", "tor", "generic"};
  std::string forced;
  // If several of these words occur, the last one decides the type.
  for (const auto& word : words(ioc)) {
    if (word == "malware") forced = "malware";
    else if (word == "phish" || word == "phishing") forced = "phishing";
    else if (word == "botnet") forced = "botnet";
    else if (word == "spam") forced = "spam";
  }
  // "clean" beats a threat word. Without either, the draw decides whether there are findings.
  const bool clean = hasWord(ioc, "clean") || (forced.empty() && !rng.chance(25));
  // A requested record count wins even over "clean", so such an indicator can still have rows.
  const std::int64_t total = c.shaping.records.value_or(clean ? 0 : rng.range(1, 40));
  const std::int64_t shown = std::min<std::int64_t>(total, size.value_or(100));
  const std::string type = iocTypeOf(ioc);
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("total").number(total);
  w.key("results").beginArray();
  for (std::int64_t i = 0; i < shown; ++i) {
    std::string value = ioc;
    // The first star is filled in by row: "*.example.com" gives "v0.example.com", then
    // "v1.example.com". Without a star, row 0 is the indicator itself; later rows put a subdomain
    // in front of a domain and repeat other types unchanged.
    if (auto star = value.find('*'); star != std::string::npos) {
      value.replace(star, 1, fmt::format("v{}", i));
    } else if (i > 0) {
      value = type == "domain" ? fmt::format("{}.{}", subdomainLabel(static_cast<std::size_t>(i)), ioc) : ioc;
    }
    const std::int64_t last = kReferenceUnix - rng.range(0, 60) * kDay;
    w.beginObject();
    w.key("value").string(value);
    w.key("iocType").string(type);
    // A forced type applies to all rows; otherwise each row draws its own.
    w.key("threatType").string(forced.empty() ? kThreats[rng.below(kThreats.size())] : forced);
    w.key("firstSeen").string(isoDateTime(last - rng.range(1, 500) * kDay));
    w.key("lastSeen").string(isoDateTime(last));
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return Reply::json(200, std::move(out));
}

}  // namespace velloran::sim
