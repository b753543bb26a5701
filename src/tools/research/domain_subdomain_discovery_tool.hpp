// File: tools/research/domain_subdomain_discovery_tool.hpp
//
// DomainSubdomainDiscoveryTool: the "domain_and_subdomain_discovery" tool
// (registry key "domain_subdomain_discovery"), a search of the upstream's
// index of domain and subdomain names for names containing given terms. One
// upstream request returns at most 10000 names and a cursor. The tool keeps
// nothing and signs nothing: the upstream cursor goes to the client as
// "next_page_token" and comes back as the next request's cursor, and
// "truncated_at_upstream_cap" says whether the answer is known complete. A
// page token of subdomain_lookup or whois_history is refused, not sent on.
//
//   tools::DomainSubdomainDiscoveryTool tool(client);
//   tool.Handle(ctx, req);  // {"domain_search_terms":"*velloran*","since":"2025-01-01"}
#pragma once

#include <string_view>

#include <boost/json/object.hpp>

#include "tools/lookup/lookup_tool.hpp"

namespace velloran::tools {

namespace detail {
struct DomainSubdomainDiscoverySpec;
}
using DomainSubdomainDiscoveryTool = LookupTool<detail::DomainSubdomainDiscoverySpec>;
extern template class LookupTool<detail::DomainSubdomainDiscoverySpec>;

// annotatePageState(): moves the answer's textual "nextPageSearchAfter" to
// "next_page_token" (unless it repeats `requestCursor` or the answer has no
// "domainsList" list) and sets "truncated_at_upstream_cap": false only for
// an empty cursor beside a list, the answer being complete.
void annotatePageState(boost::json::object& answer, std::string_view requestCursor);

}  // namespace velloran::tools
