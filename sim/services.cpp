/*
 * Maps a request's host, method and path to a row of a fixed table. route() takes the first host
 * label, gathers the rows whose path fits, and leaves it to pick() to settle on one by method or
 * to explain the 404 or 405. The table is constant and lives as long as the program, so the row
 * pointers and string views handed out stay valid and need no lock.
 */
#include "sim/services.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/strings.hpp"

namespace velloran::sim {

namespace {

// Order matters where two rows form one route: the first is what route() returns, so reverse_whois
// has to stay ahead of reverse_whois_advanced. Names beginning with "bulk_" also keep a service
// out of the answer cache in sim.cpp.
constexpr std::array<ServiceRow, 34> kServices{{
    {"whois", "www", "/whoisserver/WhoisService", "POST", Auth::Bearer, false},
    {"categorization", "website-categorization", "/api/v4/categorize", "POST", Auth::Query, true},
    {"email_verification", "emailverification", "/api/v3", "GET", Auth::Query, false},
    {"reverse_whois", "reverse-whois", "/api/v2", "POST", Auth::Body, false},
    {"reverse_whois_advanced", "reverse-whois", "/api/v2", "POST", Auth::Body, false},
    {"whois_history", "whois-history", "/api/v1", "POST", Auth::Body, false},
    {"subdomains", "subdomains", "/api/v2", "GET", Auth::Query, false},
    {"domain_subdomain_discovery", "domains-subdomains-discovery", "/api/v2", "POST", Auth::Body,
     false},
    {"dns_lookup", "www", "/whoisserver/DNSService", "GET", Auth::Query, false},
    {"dns_history", "dns-history", "/api/v1", "POST", Auth::Body, false},
    {"reverse_ip", "reverse-ip", "/api/v1", "GET", Auth::Query, false},
    {"reverse_mx", "reverse-mx", "/api/v1", "GET", Auth::Query, false},
    {"reverse_ns", "reverse-ns", "/api/v1", "GET", Auth::Query, false},
    {"reverse_dns", "reverse-dns", "/api/v1", "POST", Auth::Body, false},
    {"ipgeolocation", "ip-geolocation", "/api/v1", "GET", Auth::Query, false},
    {"ip_netblocks", "ip-netblocks", "/api/v2", "GET", Auth::Query, false},
    {"threat_intelligence", "threat-intelligence", "/api/v1", "GET", Auth::Query, false},
    {"ssl_certificates", "ssl-certificates", "/api/v1", "GET", Auth::Query, false},
    {"domain_info", "domain-info", "/api/v1", "GET", Auth::Query, false},
    {"typosquatting_check", "typosquatting", "/api/v1/checkDomain", "GET", Auth::Query, true},
    {"typosquatting_enriched", "typosquatting", "/api/v1/checkDomainEnriched", "GET", Auth::Query,
     true},
    {"bulk_whois_create", "www", "/BulkWhoisLookup/bulkServices/bulkWhois", "POST", Auth::Body,
     false},
    {"bulk_whois_records", "www", "/BulkWhoisLookup/bulkServices/getRecords", "POST", Auth::Body,
     false},
    {"bulk_email_verification_create", "emailverification", "/api/bevService/request", "POST",
     Auth::Body, false},
    {"bulk_email_verification_status", "emailverification", "/api/bevService/request/status",
     "POST", Auth::Body, false},
    {"bulk_email_verification_completed", "emailverification",
     "/api/bevService/request/completed", "POST", Auth::Body, false},
    {"bulk_email_verification_failed", "emailverification", "/api/bevService/request/failed",
     "POST", Auth::Body, false},
    {"registrant_alert", "registrant-alert", "/api/v2", "POST", Auth::Body, false},
    {"brand_alert", "brand-alert", "/api/v2", "POST", Auth::Body, false},
    {"domain_reputation", "domain-reputation", "/api/v2", "GET", Auth::Query, false},
    {"account_balance", "user", "/user-service/account-balance", "GET", Auth::Query, true},
    {"website_screenshot", "website-screenshot", "/api/v1", "GET", Auth::Query, true},
    {"vpn_proxy_detection", "vpn-proxy-detection", "/api/v1", "GET", Auth::Query, false},
    {"vpn_proxy_detection_batch", "vpn-proxy-detection", "/api/v1/ip/batch", "POST", Auth::Query,
     true},
}};

// Two rows are one route when they share label, path and method (the basic
// and the advanced reverse-whois search).
bool sameRoute(const ServiceRow& a, const ServiceRow& b) {
  return a.label == b.label && a.path == b.path && a.method == b.method;
}

std::string joinMethods(std::vector<std::string_view> methods) {
  // Sorting first brings equal entries together, which std::unique needs in order to drop them.
  // The rows for "/api/v1" repeat GET and POST many times and come out as "GET, POST". pick() uses
  // the same function to join host labels.
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string out;
  for (auto m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

// pick(): the one route among `matches` (rows whose path matched), by method.
RouteResult pick(const std::vector<const ServiceRow*>& matches, std::string_view method,
                 std::string_view path, std::string_view where) {
  RouteResult r;
  // `methods` collects what the path supports, for the Allow header, while `byMethod` keeps the
  // rows that could really serve this request. Methods are compared with case, as HTTP defines
  // them.
  std::vector<const ServiceRow*> byMethod;
  std::vector<std::string_view> methods;
  for (const ServiceRow* row : matches) {
    methods.push_back(row->method);
    if (row->method == method) byMethod.push_back(row);
  }
  // No row means the path is unknown (404); rows without the right method mean the path exists
  // (405). With the host label "whois-history", GET on "/api/v1" finds one POST row and gives 405
  // with Allow "POST".
  if (matches.empty()) {
    r.status = 404;
    r.message = fmt::format("no Velloran API service at {} {}{}", method, path, where);
    return r;
  }
  if (byMethod.empty()) {
    r.status = 405;
    r.allow = joinMethods(methods);
    r.message = fmt::format("method {} is not allowed on {}{}; use {}", method, path, where,
                            r.allow);
    return r;
  }
  for (const ServiceRow* row : byMethod) {
    if (!sameRoute(*row, *byMethod.front())) {
      std::vector<std::string_view> labels;
      for (const ServiceRow* m : byMethod) labels.push_back(m->label);
      r.status = 404;
      r.message = fmt::format(
          "{} {} is served by several services; put the service's host label first in the Host "
          "header (one of: {})",
          method, path, joinMethods(labels));
      return r;
    }
  }
  r.service = byMethod.front();
  return r;
}

}  // namespace

std::span<const ServiceRow> services() { return kServices; }

const ServiceRow* findService(std::string_view name) {
  // A linear search with an exact, case-sensitive comparison; the pointer refers to the static
  // table and is not owned by the caller.
  for (const ServiceRow& row : kServices) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::string hostLabel(std::string_view host) {
  // "Whois-History.sim.localhost:8080" loses its port at the last colon, is cut at the first dot
  // and becomes "whois-history". "localhost:8080" has no dot and gives "".
  host = core::trimSpace(host);
  if (host.empty() || host.front() == '[') return "";  // IPv6 literal
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  const auto dot = host.find('.');
  if (dot == std::string_view::npos) return "";
  const std::string_view first = host.substr(0, dot);
  if (!first.empty() && std::all_of(first.begin(), first.end(),
                                    [](char c) { return c >= '0' && c <= '9'; })) {
    return "";  // an IPv4 literal
  }
  return core::toLowerAscii(first);
}

bool isKnownLabel(std::string_view label) {
  // The comparison is exact, so the label must be lower-cased first, as hostLabel() does.
  return std::any_of(kServices.begin(), kServices.end(),
                     [&](const ServiceRow& row) { return row.label == label; });
}

RouteResult route(std::string_view host, std::string_view method, std::string_view path) {
  const std::string label = hostLabel(host);
  // A label that no service uses counts as no label at all: "sim.localhost:8080" yields "sim", and
  // the search then covers the whole table. A known label narrows the search strictly, so a path
  // that exists only under another label gives 404.
  const bool known = !label.empty() && isKnownLabel(label);
  std::vector<const ServiceRow*> matches;
  for (const ServiceRow& row : kServices) {
    // Paths must be equal in full; a trailing slash or a different case does not match.
    if (row.path == path && (!known || row.label == label)) matches.push_back(&row);
  }
  const std::string where = known ? fmt::format(" on host label \"{}\"", label) : std::string();
  return pick(matches, method, path, where);
}

}  // namespace velloran::sim
