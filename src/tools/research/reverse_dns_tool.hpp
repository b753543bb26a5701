// File: tools/research/reverse_dns_tool.hpp
//
// ReverseDnsTool: the "reverse_dns" tool, a search of SOA, TXT or CNAME
// records by pattern. The caller gives one record type and one or more terms
// (each on the "domain" or the "value" side, optionally excluding), which
// combine with AND; the answer lists the matching domains with the record
// values. No paging: one call is one upstream request with a row limit.
// With "preview" the per-domain detail members go, as in the reverse lookups.
//
//   tools::ReverseDnsTool tool(client);
//   tool.Handle(ctx, req);  // {"record_type":"txt","terms":[{"field":"value","term":"*spf.example.com*"}]}
#pragma once

#include "tools/lookup/lookup_tool.hpp"

namespace velloran::tools {

namespace detail {
struct ReverseDnsSpec;
}
using ReverseDnsTool = LookupTool<detail::ReverseDnsSpec>;
extern template class LookupTool<detail::ReverseDnsSpec>;

}  // namespace velloran::tools
