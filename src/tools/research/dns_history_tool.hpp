// File: tools/research/dns_history_tool.hpp
//
// DnsHistoryTool: the "dns_history" tool, historical A or AAAA records,
// forward (the addresses a domain pointed to over time, from domain_name) or
// reverse (the domains that pointed to an address, from ip_address). One
// call is one upstream request with a row limit; the answer comes back
// unchanged.
//
//   tools::DnsHistoryTool tool(client);
//   tool.Handle(ctx, req);  // {"search_type":"forward","record_type":"A","domain_name":"example.com","limit":50}
#pragma once

#include "tools/lookup/lookup_tool.hpp"

namespace velloran::tools {

namespace detail {
struct DnsHistorySpec;
}
using DnsHistoryTool = LookupTool<detail::DnsHistorySpec>;
extern template class LookupTool<detail::DnsHistorySpec>;

}  // namespace velloran::tools
