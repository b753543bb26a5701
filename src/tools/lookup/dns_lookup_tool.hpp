// File: tools/lookup/dns_lookup_tool.hpp
//
// DnsLookupTool: the "dns_lookup" tool, which resolves the current DNS
// records of one domain through the upstream DNS lookup service and answers
// with the upstream's object unchanged. A query type outside the upstream's
// list is refused before any request is sent (cause bad_arguments).
//
//   tools::DnsLookupTool tool(client);
//   tool.Handle(ctx, req);  // {"domain_name":"example.com","query_type":"all"}: type "_all"
#pragma once

#include <string>

#include "tools/lookup/lookup_tool.hpp"

namespace velloran::tools {

namespace detail {
struct DnsLookupSpec;
}
using DnsLookupTool = LookupTool<detail::DnsLookupSpec>;
extern template class LookupTool<detail::DnsLookupSpec>;

// dnsQueryType(): the query type as the upstream takes it: empty becomes
// "A", exactly "all" becomes "_all", anything else stays as written (the
// upstream operation checks it). bulk_dns_lookup prepares its type the same way.
std::string dnsQueryType(std::string queryType);

}  // namespace velloran::tools
