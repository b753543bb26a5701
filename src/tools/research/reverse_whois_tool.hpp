// File: tools/research/reverse_whois_tool.hpp
//
// ReverseWhoisTool: the "reverse_whois" tool, which finds the domains whose
// registration record contains free-text terms (a registrant's name,
// e-mail address, organisation or street address), combined with AND. By
// default it asks only for the number of matching domains, which the
// upstream does not charge; count_only false buys the list (1 credit a
// request), paged by the upstream's own "nextPageSearchAfter", which the
// caller passes back as search_after. The answer comes back unchanged.
//
//   tools::ReverseWhoisTool tool(client);
//   tool.Handle(ctx, req);  // {"included_search_terms":"acme, inc"}: {"domainsCount":N}
#pragma once

#include "tools/lookup/lookup_tool.hpp"

namespace velloran::tools {

namespace detail {
struct ReverseWhoisSpec;
}
using ReverseWhoisTool = LookupTool<detail::ReverseWhoisSpec>;
extern template class LookupTool<detail::ReverseWhoisSpec>;

}  // namespace velloran::tools
