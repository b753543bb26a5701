// File: tools/research/reverse_whois_advanced_tool.hpp
//
// ReverseWhoisAdvancedTool: the "reverse_whois_advanced" tool, the
// field-targeted sibling of reverse_whois. The caller gives one to four
// search terms, each naming one registration-record field (one of 54, such
// as "RegistrantContact.Organization") and a term, with optional exclude
// and exact-match flags; the terms combine with AND. The options, the
// count-only default and the upstream's search_after paging are those of
// reverse_whois (research/reverse_whois_search.hpp).
//
//   tools::ReverseWhoisAdvancedTool tool(client);
//   tool.Handle(ctx, req);  // {"search_terms":[{"field":"DomainName","term":"acme"}]}
#pragma once

#include <array>
#include <string_view>

#include "tools/lookup/lookup_tool.hpp"

namespace velloran::tools {

namespace detail {
struct ReverseWhoisAdvancedSpec;
}
using ReverseWhoisAdvancedTool = LookupTool<detail::ReverseWhoisAdvancedSpec>;
extern template class LookupTool<detail::ReverseWhoisAdvancedSpec>;

// The registration-record fields a search term may name, in schema order.
extern const std::array<std::string_view, 54> kAdvancedSearchFields;

}  // namespace velloran::tools
