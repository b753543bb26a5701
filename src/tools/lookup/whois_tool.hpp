// File: tools/lookup/whois_tool.hpp
//
// WhoisTool: the "whois" tool, which returns the current WHOIS or RDAP
// registration record of one domain as the upstream registration-record
// service answers it: one call, one upstream request, no cache, no paging.
// The upstream renames "estimatedDomainAge" to "estimatedDomainAgeInDays".
//
//   auto tool = std::make_shared<tools::WhoisTool>(*client);
//   auto result = tool->Handle(ctx, request);  // {"velloranapi_response": {...}}
#pragma once

#include "tools/lookup/lookup_tool.hpp"

namespace velloran::tools {

namespace detail {
struct WhoisSpec;
}
using WhoisTool = LookupTool<detail::WhoisSpec>;
extern template class LookupTool<detail::WhoisSpec>;

}  // namespace velloran::tools
