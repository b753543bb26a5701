// File: upstream/params.hpp
//
// The parameter records of the upstream operations. "Query" records go out
// as the query string of a GET, "body" records as the JSON body of a POST.
//
// Field conventions (the same in every record):
//   - std::string: always sent when the key has no "omitted" note; otherwise
//     left out when empty;
//   - std::optional<integer or bool>: left out when absent; a present 0 or
//     false is sent (a boolean option the user turned off);
//   - std::optional<std::vector<...>>: a list that is always sent, as null
//     when absent;
//   - std::vector<...> (not optional): left out when empty.
// Query values are written as decimal integers, true or false, or the text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace velloran::upstream {

using OptInt = std::optional<std::int64_t>;
using OptBool = std::optional<bool>;
using StringList = std::vector<std::string>;

// ---- body records ----

struct GetWhoisDetailsParams {
  std::string DomainName{};                // "domainName"
  OptInt QueryType{};                      // "rdap"
  OptInt PreferRefreshEvenIfIncomplete{};  // "preferRefresh"
  OptInt ForceRefresh{};                   // "_hardRefresh"
  OptInt IncludeDomainAvailability{};      // "da"
  OptInt IncludeIPForDomainQueried{};      // "ip"
  OptInt GetHostIPWhoisOnNoDomainData{};   // "ipWhois"
  OptInt GetRegistrarProxyData{};          // "checkProxyData"
  OptInt FetchWhoisFromRegistryOnly{};     // "thinWhois"
  OptInt RemoveRawText{};                  // "ignoreRawTexts"
  OptInt ParseRegistryRawText{};           // "registryRawText"
  OptInt ParseRegistrarRawText{};          // "registrarRawText"
  OptInt Parse{};                          // "_parse"
};

struct GetWhoisHistoryParams {
  std::string DomainName{};       // "domainName"
  std::string Mode{};             // "mode", omitted when empty
  OptInt SkipLiveWhois{};         // "skipLiveWhois"
  std::string SinceDate{};        // "sinceDate", omitted when empty (so are the dates below)
  std::string CreatedDateFrom{};  // "createdDateFrom"
  std::string CreatedDateTo{};    // "createdDateTo"
  std::string UpdatedDateFrom{};  // "updatedDateFrom"
  std::string UpdatedDateTo{};    // "updatedDateTo"
  std::string ExpiredDateFrom{};  // "expiredDateFrom"
  std::string ExpiredDateTo{};    // "expiredDateTo"
};

// The include/exclude term lists of reverse WHOIS and registrant alerts.
struct SearchTerms {
  StringList Include{};  // "include", omitted when empty
  StringList Exclude{};  // "exclude", omitted when empty
};

struct GetReverseWhoisParams {
  SearchTerms BasicSearchTerms{};  // "basicSearchTerms", always sent
  std::string SearchType{};             // "searchType", omitted when empty (so are the texts below)
  std::string Mode{};                   // "mode"
  OptBool Punycode{};                   // "punycode"
  OptBool IncludeAuditDates{};          // "includeAuditDates"
  std::string CreatedDateFrom{};        // "createdDateFrom"
  std::string CreatedDateTo{};          // "createdDateTo"
  std::string UpdatedDateFrom{};        // "updatedDateFrom"
  std::string UpdatedDateTo{};          // "updatedDateTo"
  std::string SearchAfter{};            // "searchAfter"
};

struct AdvancedSearchTerm {
  std::string Field{};  // "field"
  std::string Term{};   // "term"
  OptBool Exclude{};    // "exclude"
  OptBool ExactMatch{}; // "exactMatch"
};

struct GetReverseWhoisAdvancedParams {
  std::optional<std::vector<AdvancedSearchTerm>> AdvancedSearchTerms{};  // "advancedSearchTerms"
  std::string SearchType{};       // "searchType", omitted when empty (so are the texts below)
  std::string Mode{};             // "mode"
  OptBool Punycode{};             // "punycode"
  OptBool IncludeAuditDates{};    // "includeAuditDates"
  std::string CreatedDateFrom{};  // "createdDateFrom"
  std::string CreatedDateTo{};    // "createdDateTo"
  std::string UpdatedDateFrom{};  // "updatedDateFrom"
  std::string UpdatedDateTo{};    // "updatedDateTo"
  std::string ExpiredDateFrom{};  // "expiredDateFrom"
  std::string ExpiredDateTo{};    // "expiredDateTo"
  std::string SearchAfter{};      // "searchAfter"
};

struct GetRegistrantAlertParams {
  SearchTerms BasicSearchTerms{};  // "basicSearchTerms", always sent
  std::string SinceDate{};              // "sinceDate", omitted when empty
  std::string Mode{};                   // "mode"
  OptBool Punycode{};                   // "punycode"
  OptBool WithTypos{};                  // "withTypos"
};

struct GetBrandAlertParams {
  std::optional<StringList> IncludeSearchTerms{};  // "includeSearchTerms"
  StringList ExcludeSearchTerms{};                 // "excludeSearchTerms", omitted when empty
  std::string SinceDate{};                         // "sinceDate", omitted when empty
  std::string Mode{};                              // "mode"
  OptBool Punycode{};                              // "punycode"
  OptBool WithTypos{};                             // "withTypos"
};

struct DomainSubdomainFilter {
  StringList Include{};  // "include", omitted when empty
  StringList Exclude{};  // "exclude", omitted when empty
};

struct GetDomainSubdomainDiscoveryParams {
  std::optional<DomainSubdomainFilter> Domains{};     // "domains"
  std::optional<DomainSubdomainFilter> Subdomains{};  // "subdomains"
  std::string SinceDate{};                            // "sinceDate", omitted when empty
  std::string SearchAfter{};                          // "searchAfter", omitted when empty
};

struct GetDNSHistoryParams {
  std::string RecordType{};  // "recordType" (sent in lower case)
  std::string SearchType{};  // "searchType"
  std::string DomainName{};  // "domainName", omitted when empty
  std::string IPAddress{};   // "ipAddress", omitted when empty
  std::int64_t Limit = 0;  // "limit"
};

struct GetReverseDNSDetailsTerms {
  std::string Field{};  // "field"
  std::string Term{};   // "term"
  OptBool Exclude{};    // "exclude"
};

struct GetReverseDNSDetailsParams {
  std::string RecordType{};                                  // "recordType"
  std::optional<std::vector<GetReverseDNSDetailsTerms>> Terms{};  // "terms"
  OptInt Limit{};                                            // "limit"
  OptInt IncludeAdditionalChecks{};                          // "includeAdditionalChecks"
};

struct GetDomainCategoriesParams {
  std::string Domain{};  // "domain"
  std::string URL{};     // "url", omitted when empty
};

struct CreateBulkWhoisParams {
  std::optional<StringList> Domains{};  // "domains"
};

struct GetBulkWhoisRecordsParams {
  std::string RequestID{};        // "requestId"
  std::int64_t MaxRecords = 0;  // "maxRecords"
  std::int64_t StartIndex = 0;  // "startIndex", omitted when 0
};

struct CreateBulkEmailVerificationParams {
  std::optional<StringList> Emails{};  // "emails"
  std::string Format{};                // "format"; empty becomes "json"
};

struct GetBulkEmailVerificationStatusParams {
  std::optional<std::vector<std::int64_t>> IDs{};  // "ids"
  std::string Format{};                            // "format"; empty becomes "json"
};

struct GetBulkEmailVerificationResultsParams {
  std::int64_t ID = 0;  // "id"
  std::string Format{};   // "format"; empty becomes "json"
};

struct GetVPNProxyDetectionBatchParams {
  std::optional<StringList> IPs{};  // "ips"
};

// ---- query records ----

struct GetDNSLookupParams {
  std::string DomainName{};  // "domainName"
  std::string Type{};        // "type", sent as written

  // Validate(): "_all", or comma-separated DNS record types (any case,
  // blanks trimmed). Otherwise an ArgumentError naming the first bad piece.
  core::Error Validate() const;
};

struct GetDomainInfoParams {
  std::string DomainName{};  // "domainName"
};

struct GetDomainReputationParams {
  std::string DomainName{};  // "domainName"
  std::string Mode{};        // "mode", omitted when empty
};

struct GetEmailVerificationParams {
  std::string EmailAddress{};         // "emailAddress"
  OptInt ValidateUsingDNS{};          // "validateDNS"
  OptInt ValidateUsingSMTP{};         // "validateSMTP"
  OptInt CheckIfEmailIsCatchAll{};    // "checkCatchAll"
  OptInt CheckIfEmailIsFree{};        // "checkFree"
  OptInt CheckIfEmailIsDisposable{};  // "checkDisposable"
};

struct GetIPGeolocationDetailsParams {
  std::string IPAddress{};     // "ipAddress", omitted when empty
  std::string DomainName{};    // "domain", omitted when empty
  std::string EmailAddress{};  // "email", omitted when empty
  OptInt ReverseIP{};          // "reverseIp"
};

struct GetIPNetblocksDetailsParams {
  std::string IPAddress{};      // "ip", omitted when empty
  std::string Organizations{};  // "org", omitted when empty
  std::string ASN{};            // "asn", omitted when empty
  OptInt NetmaskValue{};        // "mask"
  OptInt Limit{};               // "limit"
  std::string FromNeedle{};     // "from", omitted when empty
};

struct GetReverseIPDetailsParams {
  std::string IP{};                  // "ip"
  std::string From{};                // "from", omitted when empty
  OptInt IncludeAdditionalChecks{};  // "includeAdditionalChecks"
};

struct GetReverseMXDetailsParams {
  std::string MX{};                  // "mx"
  std::string From{};                // "from", omitted when empty
  OptInt IncludeAdditionalChecks{};  // "includeAdditionalChecks"
};

struct GetReverseNSDetailsParams {
  std::string NSHostname{};          // "ns"
  std::string FromNeedle{};          // "from", omitted when empty
  OptInt IncludeAdditionalChecks{};  // "includeAdditionalChecks"
};

struct GetSSLCertificatesParams {
  std::string DomainName{};  // "domainName"
  OptInt WithChain{};        // "withChain"
  OptInt HardRefresh{};      // "hardRefresh"
};

struct GetSubdomainsParams {
  std::string DomainName{};   // "domainName"
  std::string SearchAfter{};  // "searchAfter", omitted when empty
};

struct GetThreatIntelligenceDetailsParams {
  std::string IOC{};  // "ioc"
  OptInt Size{};      // "size"
};

struct GetTyposquattingParams {
  std::string DomainName{};  // "domainName"
  std::string Mode{};        // never sent: "enriched" picks the enriched service
};

struct GetVPNProxyDetectionParams {
  std::string IPAddress{};  // "ipAddress"
};

struct GetWebsiteScreenshotParams {
  std::string URL{};                // "url", omitted when empty (so are the texts below)
  std::string Type{};               // "type"
  std::string ImageOutputFormat{};  // "imageOutputFormat"
  OptInt Width{};                   // "width"
  OptInt Height{};                  // "height"
  std::string Mode{};               // "mode"
  OptBool FullPage{};               // "fullPage"
};

// kDNSRecordTypes: the record types GetDNSLookup accepts, in the order the
// error message lists them.
inline constexpr std::array<std::string_view, 52> kDNSRecordTypes{
    "A",     "GPOS",   "NS",       "AAAA",       "MD",    "LOC",      "MF",    "NXT",
    "CNAME", "EID",    "SOA",      "NIMLOC",     "MB",    "SRV",      "MG",    "ATMA",
    "MR",    "NAPTR",  "NULL",     "KX",         "WKS",   "CERT",     "PTR",   "A6",
    "HINFO", "DNAME",  "MINFO",    "APL",        "MX",    "DS",       "TXT",   "SSHFP",
    "RP",    "IPSECKEY", "AFSDB",  "RRSIG",      "X25",   "NSEC",     "ISDN",  "DNSKEY",
    "RT",    "DHCID",  "NSAP",     "NSEC3",      "NSAP_PTR", "NSEC3PARAM", "SIG", "TLSA",
    "KEY",   "ANY",    "PX",       "DLV"};

}  // namespace velloran::upstream
