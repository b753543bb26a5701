// File: tools/research/brand_alert_tool.hpp
//
// BrandAlertTool: the "brand_alert" tool, which reports the domains newly
// added, dropped or updated on one day whose names contain brand terms
// (typosquat and lookalike monitoring), optionally with typo variants of
// the terms. One upstream request; the answer comes back unchanged. A
// purchase costs 10 credits, 300 with typos, so the tool also advertises
// `confirm` (the spend cap reads the mode through ParseBrandAlertRequest).
//
//   tools::BrandAlertTool tool(client);
//   tool.Handle(ctx, req);  // {"included_search_terms":"acme","mode":"preview"}: {"domainsCount":N}
#pragma once

#include <boost/json/value.hpp>

#include "tools/lookup/lookup_tool.hpp"
#include "upstream/params.hpp"

namespace velloran::tools {

namespace detail {
struct BrandAlertSpec;
}
using BrandAlertTool = LookupTool<detail::BrandAlertSpec>;
extern template class LookupTool<detail::BrandAlertSpec>;

// ParseBrandAlertRequest(): the upstream request of a brand_alert call with
// these arguments, or the handler error the tool answers them with; the
// tool's own handler reads its arguments the same way.
core::Result<upstream::GetBrandAlertParams> ParseBrandAlertRequest(const boost::json::value& arguments);

}  // namespace velloran::tools
