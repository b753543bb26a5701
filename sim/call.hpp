// File: sim/call.hpp
//
// Call: one authenticated service request as the answer generators see it:
// the service, the decoded query, the JSON body, the caller's key and the
// shaping asked for by magic words or a scenario. Generators are plain
// functions from a Call to a Reply; each lives in a gen_*.cpp file by
// service family.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/config.hpp"
#include "sim/datagen.hpp"
#include "sim/faults.hpp"
#include "sim/jobs.hpp"
#include "sim/reply.hpp"
#include "sim/services.hpp"

namespace velloran::sim {

// KeyKind: the account behind an accepted key, chosen by its prefix.
enum class KeyKind {
  Normal,     // plausible balances, every product available
  Low,        // "sim-low-": 42 credits left on every product
  Empty,      // "sim-empty-": 0 credits; every product service answers 403
  Unlimited,  // "sim-unlimited-": every product unlimited
  Basic,      // "sim-basic-": a basic plan; plan-gated fields come back null
};
KeyKind keyKindOf(std::string_view key);

struct Call {
  const ServiceRow* service;
  const Pairs& params;
  const boost::json::object& body;
  std::string_view key;
  KeyKind keyKind;
  const Shaping& shaping;
  std::string_view peer;
  JobStore& jobs;
  const Config& config;

  // param(): the first query value named `name`.
  std::optional<std::string_view> param(std::string_view name) const;
  // text(): a body member that is a string.
  std::optional<std::string_view> text(std::string_view name) const;
  // member(): a body member, or nullptr.
  const boost::json::value* member(std::string_view name) const;
  // integer(): a query value or body member read as an integer (numbers and
  // numeric strings); nothing when absent; `bad` set when present but not one.
  std::optional<std::int64_t> integer(std::string_view name, bool* bad = nullptr) const;
  // flag(): whether the query value or body member is 1 / true.
  bool flag(std::string_view name) const;
  // input(): param() or text(), whichever the service uses.
  std::optional<std::string_view> input(std::string_view name) const;

  // invalid(): the service's 422 answer with `message`.
  Reply invalid(std::string_view message) const;
  // notFound(): the service's 404 answer with `message`.
  Reply notFound(std::string_view message) const;
};

using Generator = Reply (*)(const Call&);

// generatorFor(): the answer generator of the service named `name`.
Generator generatorFor(std::string_view name);

// stringList(): the string elements of a body member that is an array;
// `ok` is false when the member is present but not an array of strings.
std::vector<std::string> stringList(const boost::json::value* v, bool* ok = nullptr);

// Generators, by family.
Reply genWhois(const Call&);
Reply genDomainInfo(const Call&);
Reply genDnsLookup(const Call&);
Reply genDnsHistory(const Call&);
Reply genSslCertificates(const Call&);
Reply genDomainReputation(const Call&);
Reply genCategorization(const Call&);
Reply genTyposquattingCheck(const Call&);
Reply genTyposquattingEnriched(const Call&);
Reply genThreatIntelligence(const Call&);

Reply genReverseWhois(const Call&);
Reply genWhoisHistory(const Call&);
Reply genSubdomains(const Call&);
Reply genDomainDiscovery(const Call&);
Reply genReverseIp(const Call&);
Reply genReverseMx(const Call&);
Reply genReverseNs(const Call&);
Reply genReverseDns(const Call&);
Reply genBrandAlert(const Call&);
Reply genRegistrantAlert(const Call&);

Reply genIpGeolocation(const Call&);
Reply genIpNetblocks(const Call&);
Reply genVpnProxy(const Call&);
Reply genVpnProxyBatch(const Call&);
Reply genEmailVerification(const Call&);
Reply genScreenshot(const Call&);
Reply genAccountBalance(const Call&);

Reply genBulkWhoisCreate(const Call&);
Reply genBulkWhoisRecords(const Call&);
Reply genBulkEmailCreate(const Call&);
Reply genBulkEmailStatus(const Call&);
Reply genBulkEmailCompleted(const Call&);
Reply genBulkEmailFailed(const Call&);

// Shared pieces.

// DomainFacts: the registration facts of one domain, the same in every
// service that shows them.
struct DomainFacts {
  std::string domain;  // lower case
  std::int64_t created = 0, updated = 0, expires = 0;
  const Registrar* registrar = nullptr;
  Contact registrant, admin, tech;
  bool redacted = false;   // contacts hidden behind a privacy service
  bool available = false;  // not registered
  std::vector<std::string> nameServers;
  std::vector<std::string> status;
};
DomainFacts factsFor(std::string_view domain);

struct WhoisOptions {
  bool rawTexts = true;
  bool rdap = false;
  bool ips = false;
  bool availability = false;
  bool registryOnly = false;
  bool proxyData = false;
};
// writeWhoisRecord(): the WHOIS record object of `domain`.
void writeWhoisRecord(core::JsonWriter& w, std::string_view domain, const WhoisOptions& opt);

// writeEmailChecks(): the verification members of one address (formatCheck,
// smtpCheck, ...), each only when `enabled` allows it.
struct EmailChecks {
  bool format = true, smtp = true, dns = true, catchAll = true, free = true, disposable = true;
};
void writeEmailChecks(core::JsonWriter& w, std::string_view email, const EmailChecks& enabled);
// emailVerdict(): "ok", "invalid", "unknown" or "risky" for one address.
std::string emailVerdict(std::string_view email);

// isIp(): whether `s` is an IPv4 or IPv6 literal; isReservedIp(): whether it
// is loopback, private, link-local or otherwise not public.
bool isIp(std::string_view s);
bool isReservedIp(std::string_view s);

// Cursor: an opaque continuation value tied to the query that made it.
std::string makeCursor(std::string_view scope, std::int64_t offset);
// readCursor(): the offset, or -1 when `cursor` was not made for `scope`.
std::int64_t readCursor(std::string_view scope, std::string_view cursor);

}  // namespace velloran::sim
