/*
 * Defines two lookup tools as specs for the LookupTool template: domain_info and typosquatting.
 * Each spec joins an argument table, the tool text, an upstream operation, a check and a
 * conversion to upstream parameters. The typosquatting spec also translates its mode into the
 * upstream's wording and has a step that cuts the answer down to three fields.
 */
#include "tools/lookup/domain_profile_tools.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "tools/lookup/lookup_tool_impl.hpp"

namespace velloran::tools {

namespace detail {

namespace {

namespace json = boost::json;

// ---- domain_info ----

struct DomainInfoArgs {
  std::string domainName;
};

// ---- typosquatting ----

constexpr std::array<std::string_view, 2> kTyposquattingModes{"probe", "group"};

struct TyposquattingArgs {
  std::string domain;
  // Optional, so an omitted mode can stay empty; toParams() handles that case.
  std::optional<std::string> mode;
};

}  // namespace

// Has no shape() of its own, unlike the typosquatting spec below. The argument table feeds both
// the binding of Args and, through schemaOf, the published schema, so one edit changes the two
// together.
struct DomainInfoSpec {
  using Args = DomainInfoArgs;
  static constexpr auto kArgs = args::argTable(args::arg(
      "domain_name", &Args::domainName,
      args::String{.description = "Domain name to query (e.g. example.com).", .required = true}));
  static constexpr ToolText kText{
      .name = "domain_info",
      .title = "Domain Info",
      .description =
          "Get an enriched WHOIS profile for a domain by combining the current record with historical records "
          "to fill redacted or missing fields. Use this when a plain `whois` call returns redacted contacts or "
          "sparse data and you still need registrant/admin details. Do NOT use this for the historical timeline "
          "itself (use `whois_history`) or for a quick first-pass lookup where the current record is sufficient "
          "(use `whois`).",
      .params = args::schemaOf<kArgs>,
  };
  static constexpr auto kOperation = &upstream::WhoisClient::GetDomainInfo;
  static constexpr std::string_view kFailure = "failed to get domain info";

  static core::Error check(const Args& a) { return requireText("domain_name", a.domainName); }

  static upstream::GetDomainInfoParams toParams(const Args& a) { return {.DomainName = a.domainName}; }
};

struct TyposquattingSpec {
  using Args = TyposquattingArgs;
  // The default and the allowed values describe the argument to the client; the code below still
  // copes with an absent or different mode.
  static constexpr auto kArgs = args::argTable(
      args::arg("domain", &Args::domain,
                args::String{.description = "Domain to check (e.g. \"exmaple.com\").", .required = true}),
      args::arg("mode", &Args::mode,
                args::String{.description = "Response shape: \"probe\" for boolean + groupId only (fast); \"group\" "
                                            "for full list of domains across all groups (heavier, more credits).",
                             .defaultValue = "probe",
                             .enumValues = kTyposquattingModes}));
  static constexpr ToolText kText{
      .name = "typosquatting",
      .title = "Typosquatting",
      .description =
          "Check whether a domain belongs to a typosquatting group, or expand every domain across all groups "
          "containing it. It calls Velloran API's Cluster Exposure API, formerly the Lookalike Domain API, and "
          "checks one domain per call. Use `mode=probe` for a fast inGroup boolean + groupId triage. Use "
          "`mode=group` to enumerate the full lookalike infrastructure once a probe hits. Do NOT use this to find "
          "impersonation domains or subdomains by name pattern (use `domain_and_subdomain_discovery`) or for "
          "malware/phishing reputation (use `threat_intelligence`).",
      .params = args::schemaOf<kArgs>,
  };
  static constexpr auto kOperation = &upstream::WhoisClient::GetTyposquatting;
  static constexpr std::string_view kFailure = "failed to get typosquatting data";

  // The mode is not checked: anything but "group" runs the probe.
  static core::Error check(const Args& a) { return requireText("domain", a.domain); }

  // Exactly "group" picks the enriched service; "Group", "probe", anything
  // else and no mode at all pick the check service.
  static upstream::GetTyposquattingParams toParams(const Args& a) {
    // Comparing an empty optional with "group" is simply false, so no has_value() test is needed.
    // "group" becomes "enriched"; an absent mode becomes "probe".
    return {.DomainName = a.domain, .Mode = a.mode == "group" ? "enriched" : "probe"};
  }

  // The answer is reduced to the domain asked about and its groups: the
  // upstream's `result` list (null when it has none) and whether it holds
  // any group.
  static json::value shape(json::object&& answer, const Args& a) {
    // Starting from null means that an absent `result`, or one that is not an array, gives groups
    // null and inGroup false.
    json::value groups = nullptr;
    // The list is moved out of `answer`, which is an rvalue given up by the caller, so a long list
    // of groups is not copied.
    if (auto* result = answer.if_contains("result"); result && result->is_array()) groups = std::move(*result);
    // Computed before the next line moves `groups` away. An empty list gives false and stays an
    // empty list; a list of one group gives true. The flag comes from the list alone, whatever
    // else the answer says.
    const bool inGroup = groups.is_array() && !groups.get_array().empty();
    return json::object{{"domain", a.domain}, {"groups", std::move(groups)}, {"inGroup", inGroup}};
  }
};

}  // namespace detail

// Both instantiations must come after their specs are complete, since an explicit instantiation
// compiles the template's members at this point.
template class LookupTool<detail::DomainInfoSpec>;
template class LookupTool<detail::TyposquattingSpec>;

}  // namespace velloran::tools
