/*
 * Maps a service name to the place and manner of its call, by lookups in one fixed table.
 * buildServiceURL takes a row found by name and rewrites the base URL's path, and for the
 * provider's own hosts its host and port too. ServiceURLs runs that once per row at construction
 * and keeps the results in table order, so a later lookup is plain indexing. The table is constant
 * and the stored entries are not changed after construction.
 */
#include "upstream/services.hpp"

#include "core/defaults.hpp"
#include "core/no_destructor.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"
#include "upstream/errors.hpp"

namespace velloran::upstream {

namespace {

// Names must be unique, because findService stops at the first match. Host and path need not be:
// reverse_whois and reverse_whois_advanced share both. A row's position is also its index in
// ServiceURLs. POST does not imply kAuthBody: categorization and vpn_proxy_detection_batch take
// the key in the query, and whois in a header.
constexpr ServiceEndpoint kServices[] = {
    {"whois", "www", "/whoisserver/WhoisService", "POST", kAuthBearer, false, false},
    {"categorization", "website-categorization", "/api/v4/categorize", "POST", kAuthQuery, true, false},
    {"email_verification", "emailverification", "/api/v3", "GET", kAuthQuery, false, false},
    {"reverse_whois", "reverse-whois", "/api/v2", "POST", kAuthBody, false, false},
    {"reverse_whois_advanced", "reverse-whois", "/api/v2", "POST", kAuthBody, false, false},
    {"whois_history", "whois-history", "/api/v1", "POST", kAuthBody, false, false},
    {"subdomains", "subdomains", "/api/v2", "GET", kAuthQuery, false, false},
    {"domain_subdomain_discovery", "domains-subdomains-discovery", "/api/v2", "POST", kAuthBody, false, false},
    {"dns_lookup", "www", "/whoisserver/DNSService", "GET", kAuthQuery, false, false},
    {"dns_history", "dns-history", "/api/v1", "POST", kAuthBody, false, false},
    {"reverse_ip", "reverse-ip", "/api/v1", "GET", kAuthQuery, false, false},
    {"reverse_mx", "reverse-mx", "/api/v1", "GET", kAuthQuery, false, false},
    {"reverse_ns", "reverse-ns", "/api/v1", "GET", kAuthQuery, false, false},
    {"reverse_dns", "reverse-dns", "/api/v1", "POST", kAuthBody, false, false},
    {"ipgeolocation", "ip-geolocation", "/api/v1", "GET", kAuthQuery, false, false},
    {"ip_netblocks", "ip-netblocks", "/api/v2", "GET", kAuthQuery, false, false},
    {"threat_intelligence", "threat-intelligence", "/api/v1", "GET", kAuthQuery, false, false},
    {"ssl_certificates", "ssl-certificates", "/api/v1", "GET", kAuthQuery, false, false},
    {"domain_info", "domain-info", "/api/v1", "GET", kAuthQuery, false, false},
    {"typosquatting_check", "typosquatting", "/api/v1/checkDomain", "GET", kAuthQuery, true, false},
    {"typosquatting_enriched", "typosquatting", "/api/v1/checkDomainEnriched", "GET", kAuthQuery, true, false},
    {"bulk_whois_create", "www", "/BulkWhoisLookup/bulkServices/bulkWhois", "POST", kAuthBody, false, true},
    {"bulk_whois_records", "www", "/BulkWhoisLookup/bulkServices/getRecords", "POST", kAuthBody, false, false},
    {"bulk_email_verification_create", "emailverification", "/api/bevService/request", "POST", kAuthBody, false, true},
    {"bulk_email_verification_status", "emailverification", "/api/bevService/request/status", "POST", kAuthBody, false, false},
    {"bulk_email_verification_completed", "emailverification", "/api/bevService/request/completed", "POST", kAuthBody, false, false},
    {"bulk_email_verification_failed", "emailverification", "/api/bevService/request/failed", "POST", kAuthBody, false, false},
    {"registrant_alert", "registrant-alert", "/api/v2", "POST", kAuthBody, false, false},
    {"brand_alert", "brand-alert", "/api/v2", "POST", kAuthBody, false, false},
    {"domain_reputation", "domain-reputation", "/api/v2", "GET", kAuthQuery, false, false},
    {"account_balance", "user", "/user-service/account-balance", "GET", kAuthQuery, true, false},
    {"website_screenshot", "website-screenshot", "/api/v1", "GET", kAuthQuery, true, false},
    {"vpn_proxy_detection", "vpn-proxy-detection", "/api/v1", "GET", kAuthQuery, false, false},
    {"vpn_proxy_detection_batch", "vpn-proxy-detection", "/api/v1/ip/batch", "POST", kAuthQuery, true, true},
};

// The left names must be spelled as in kServices; a service without a pair gets an empty answer
// from bulkAlternative.
constexpr std::pair<std::string_view, std::string_view> kBulkAlternatives[] = {
    {"whois", "bulk_whois"},
    {"dns_lookup", "bulk_dns_lookup"},
    {"ipgeolocation", "bulk_ip_geolocation"},
    {"subdomains", "bulk_subdomain_lookup"},
    {"email_verification", "bulk_email_verification"},
    {"vpn_proxy_detection", "bulk_vpn_proxy_detection"},
};

// The host (and port, when given) of the default base URL.
const std::string& defaultWebHost() {
  // Parsed on the first call and kept for the life of the process; the initialization of a
  // function-local static is thread-safe.
  static const core::NoDestructor<std::string> kHost([] {
    auto u = core::parseURL(defaults::kDefaultBaseURL);
    return u ? u->hostAndPort() : std::string();
  }());
  return *kHost;
}

// `url` is the text that failed to parse: the base URL itself, or the host built from the API
// domain.
core::Error invalidBaseURL(std::string_view url, core::Error cause) {
  return core::Wrap("invalid base URL",
                    core::Error::Of(URLError{"parse", std::string(url), std::move(cause)}));
}

}  // namespace

const ServiceEndpoint* findService(std::string_view name) {
  for (const ServiceEndpoint& row : kServices) {
    if (row.Name == name) return &row;
  }
  return nullptr;
}

std::string_view bulkAlternative(std::string_view service) {
  for (const auto& [from, to] : kBulkAlternatives) {
    if (from == service) return to;
  }
  return {};
}

core::Result<std::string> buildServiceURL(std::string_view service, std::string_view baseURL,
                                          std::string_view apiDomain) {
  const ServiceEndpoint* row = findService(service);
  if (row == nullptr) return core::Error::New("unknown service: " + std::string(service));

  auto u = core::parseURL(baseURL);
  if (!u) return invalidBaseURL(baseURL, u.error());
  // Host names are compared without regard to case (the parser lower-cases them).
  const std::string host = u->hostAndPort();
  if (!row->Subdomain.empty() &&
      (host == defaultWebHost() || host == core::toLowerAscii(apiDomain))) {
    const std::string newHost = std::string(row->Subdomain) + "." + std::string(apiDomain);
    // The leading "//" makes the parser read the text as an authority, so a port inside
    // `apiDomain` is split off properly.
    auto service = core::parseURL("//" + newHost);
    // An API domain such as "example.com/x" parses, but its path would be lost when only the host
    // fields are copied, so it is refused.
    if (service && (!service->path.empty() || service->hasQuery || service->hasFragment)) {
      service = core::Error::New("not a host with an optional port");
    }
    if (!service) return invalidBaseURL(newHost, service.error());
    u->host = std::move(service->host);
    u->hostKind = service->hostKind;
    u->port = service->port;
    u->portText = std::move(service->portText);
  }
  // Replaces any path in the base URL rather than appending to it.
  u->path = std::string(row->Path);
  return u->str();
}

ServiceURLs::ServiceURLs(std::string_view baseURL, std::string_view apiDomain) {
  entries_.reserve(std::size(kServices));
  for (const ServiceEndpoint& row : kServices) {
    // A failed build is stored as well, so each row has an entry and the indexes stay aligned with
    // the table.
    Entry e{buildServiceURL(row.Name, baseURL, apiDomain), {}};
    if (e.url) {
      if (auto u = core::parseURL(*e.url)) e.origin = u->scheme + "://" + u->hostAndPort();
    }
    entries_.push_back(std::move(e));
  }
}

const ServiceURLs::Entry& ServiceURLs::of(const ServiceEndpoint& row) const {
  // `row` must refer to an element of kServices itself, as findService returns it; the pointer
  // difference is meaningless for a copy.
  return entries_[static_cast<std::size_t>(&row - kServices)];
}

}  // namespace velloran::upstream
