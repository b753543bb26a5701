/*
 * Sets up three lookups that judge a domain or indicator, each as a Spec that LookupTool's Handle
 * drives from bound arguments to wrapped answer. check() first refuses an empty main argument,
 * then tests a bounded option where the tool has one, and toParams() copies the result into the
 * request. The checks take their arguments as const, so what was bound is what gets sent. Some
 * constraints appear twice, told to the client in the table and enforced in check(), and the two
 * have to be kept in step.
 */
#include "tools/lookup/reputation_tools.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/lookup/lookup_tool_impl.hpp"

namespace velloran::tools {

namespace detail {

namespace {

// ---- threat_intelligence ----

struct ThreatArgs {
  std::string searchTerm;
  // By the parameter text's rate of 1 credit per 100 records, the highest limit, 10000, stands for
  // 100 credits.
  std::optional<std::int64_t> limit;
};

// ---- categorization ----

struct CategorizationArgs {
  std::string domain;
  std::optional<std::string> url;
};

// ---- domain_reputation ----

constexpr std::array<std::string_view, 2> kReputationModes{"fast", "full"};

struct ReputationArgs {
  std::string domainName;
  std::optional<std::string> mode;
};

}  // namespace

struct ThreatIntelligenceSpec {
  using Args = ThreatArgs;
  // The limit row carries no default, so the schema leaves the page size open, in line with
  // toParams(), which makes up no value for an absent limit.
  static constexpr auto kArgs = args::argTable(
      args::arg("search_term", &Args::searchTerm,
                args::String{.description = "IoC to check: domain, URL, IP, CIDR, or hash. Supports wildcards for "
                                            "domains, URLs, IPs.",
                             .required = true}),
      args::arg("limit", &Args::limit,
                args::Number{.description = "Maximum records per page. Max: 10,000. Every 100 records = 1 credit."}));
  static constexpr ToolText kText{
      .name = "threat_intelligence",
      .title = "Threat Intelligence",
      .description =
          "Check whether an indicator of compromise (domain, URL, IP, CIDR, or file hash) is listed in known "
          "malware, phishing, spam or botnet feeds. Returns `total` (all matching records, not capped by "
          "`limit`) and `results`, one record per match, with `value`, `iocType` (IPv4, IPv6, URL, domain, hash, "
          "or CIDR), `threatType` (attack, botnet, C&C, malware, phishing, spam, suspicious, tor, or generic) "
          "and `firstSeen`/`lastSeen` dates. An empty `results` list means no feed record matched, not that the "
          "indicator is safe. Use this on every suspicious indicator before deeper enrichment \xE2\x80\x94 it's "
          "the cheapest gate. Do NOT use this for content-category labels (use `categorization`) or typosquat "
          "detection (use `typosquatting`).",
      .params = args::schemaOf<kArgs>,
  };
  static constexpr auto kOperation = &upstream::WhoisClient::GetThreatIntelligenceDetails;
  static constexpr std::string_view kFailure = "failed to get threat intelligence details";

  static core::Error check(const Args& a) {
    // A set Error converts to true, so the term is reported before limit is looked at: an empty
    // search_term with limit 0 names the term.
    if (auto err = requireText("search_term", a.searchTerm)) return err;
    // Without this return the next line would dereference an empty optional, which is undefined.
    if (!a.limit) return {};
    // The cast gives long long also on platforms where std::int64_t is plain long. The upper bound
    // repeats the "Max: 10,000" of the parameter text, so a change to one needs the other.
    return args::ValidateIntRange("limit", static_cast<long long>(*a.limit), 1, 10000);
  }

  // An absent limit sends no size: the upstream's page size applies.
  static upstream::GetThreatIntelligenceDetailsParams toParams(const Args& a) {
    return {.IOC = a.searchTerm, .Size = a.limit};
  }
};

struct CategorizationSpec {
  using Args = CategorizationArgs;
  // The url text tells the client what a missing url means, but that default is applied by the
  // upstream; nothing here builds an address from the domain.
  static constexpr auto kArgs = args::argTable(
      args::arg("domain", &Args::domain,
                args::String{.description = "Domain name to categorize ('example.com').", .required = true}),
      args::arg("url", &Args::url,
                args::String{.description = "Full URL to classify (optional). When it is left out, the API "
                                            "classifies the secure web address of the domain root "
                                            "(https://<domain>/); set it to categorize a specific page rather "
                                            "than the domain root."}));
  static constexpr ToolText kText{
      .name = "categorization",
      .title = "Website Categorization",
      .description =
          "Classify a domain into IAB Content Taxonomy v3.1 content categories. Returns 1-3 ranked categories "
          "plus a `primary_category` shortcut, each with a string ID (\"IAB-\" and a number), a human-readable "
          "hierarchical path with tier1..tier4 levels, and a confidence score. The response metadata includes "
          "`taxonomy_version`, `credits_charged`, `latency_ms`, `model`, an `abstain` object (flags parked, "
          "dead, or thin sites with no real business purpose), a `source` object (`is_historical_fallback` marks "
          "results served from historical data when the live crawl was blocked) and `error`. Use this for "
          "content filtering, brand-safety gating, or understanding what a flagged domain claims to be. Do NOT "
          "use this for malware or phishing reputation (use `threat_intelligence` or `domain_reputation`) or for "
          "WHOIS/DNS facts (use `whois` / `dns_lookup`); unlike the service's older version, the response "
          "carries no ASN or domain-age data (use `ip_netblocks` / `whois` for those).",
      .params = args::schemaOf<kArgs>,
  };
  static constexpr auto kOperation = &upstream::WhoisClient::GetDomainCategories;
  static constexpr std::string_view kFailure = "failed to get domain categories";

  static core::Error check(const Args& a) { return requireText("domain", a.domain); }

  // An empty url counts as absent and is not sent.
  static upstream::GetDomainCategoriesParams toParams(const Args& a) {
    return {.Domain = a.domain, .URL = a.url.value_or("")};
  }
};

struct DomainReputationSpec {
  using Args = ReputationArgs;
  // enumValues names the same array that check() hands to ValidateEnum, so the schema and the
  // check share one list. A new mode needs the array's size raised from 2 and its checks and cost
  // added to the description.
  static constexpr auto kArgs = args::argTable(
      args::arg("domain_name", &Args::domainName,
                args::String{.description = "Domain name to score (e.g. example.com). An IPv4 address is also "
                                            "accepted upstream.",
                             .required = true}),
      args::arg("mode", &Args::mode,
                args::String{.description =
                                 "Which checks to run. \"fast\" runs a select subset of checks (registration "
                                 "status, malware-database check, certificate validity) and is cheaper: 1 credit. "
                                 "\"full\" runs every check (adds mail/name-server/SOA configuration, blackhole, "
                                 "certificate-vulnerability checks, and more) for a more complete score and is "
                                 "heavier: 3 credits. Note the score is mode-dependent: \"full\" surfaces more "
                                 "warnings and so typically returns a LOWER score than \"fast\" for the same domain.",
                             .defaultValue = "fast",
                             .enumValues = kReputationModes}));
  // The literal is split after \x93 because a hex escape runs on through the hex digits that
  // follow it: joined, \x93100 would be read as one escape, too large for a char. The compiler
  // merges adjacent literals, so the client still reads the range 0 to 100 with a dash between.
  static constexpr ToolText kText{
      .name = "domain_reputation",
      .title = "Domain Reputation",
      .description =
          "Score a single domain's trustworthiness on a 0\xE2\x80\x93" "100 scale by running live infrastructure "
          "and configuration checks (certificate validity, mail and name-server setup, malware-database and "
          "blackhole lookups, domain age, and more) and return the contributing test results with "
          "human-readable warnings. Use this to triage whether a flagged or unfamiliar domain is dangerous, for "
          "example after `typosquatting` or `brand_alert` surfaces a lookalike. Do NOT use this to look up a "
          "known-bad verdict from curated threat feeds (use `threat_intelligence`), to learn what a site claims "
          "to be (use `categorization`), or to fetch raw registration or zone records (use `whois` / "
          "`dns_lookup`).",
      .params = args::schemaOf<kArgs>,
  };
  // Handle passes the result of toParams() straight to this member function, so an operation with
  // another parameter struct means changing toParams() along with it.
  static constexpr auto kOperation = &upstream::WhoisClient::GetDomainReputation;
  static constexpr std::string_view kFailure = "failed to get domain reputation";

  static core::Error check(const Args& a) {
    if (auto err = requireText("domain_name", a.domainName)) return err;
    // A mode is tested just when one was given; "quick", for example, is refused here, before a
    // request that costs credits is made.
    if (a.mode) return args::ValidateEnum("mode", *a.mode, kReputationModes);
    return {};
  }

  // The mode goes upstream as the caller wrote it ("FULL" stays "FULL").
  static upstream::GetDomainReputationParams toParams(const Args& a) {
    // An absent mode becomes an empty Mode, not "fast": the default in the table is for the
    // schema, and the choice is left to the upstream.
    return {.DomainName = a.domainName, .Mode = a.mode.value_or("")};
  }
};

}  // namespace detail

// Placed after the Specs because instantiating Handle reads kArgs, check(), toParams() and
// kOperation from complete types.
template class LookupTool<detail::ThreatIntelligenceSpec>;
template class LookupTool<detail::CategorizationSpec>;
template class LookupTool<detail::DomainReputationSpec>;

}  // namespace velloran::tools
