// File: tools/research/registrant_alert_tool.hpp
//
// RegistrantAlertTool: the "registrant_alert" tool, which reports the
// domains newly added, dropped or updated on one day whose registration
// records match terms in the registrant contact fields (impersonation and
// threat-actor tracking). Same arguments and checks as brand_alert
// (research/alerts.hpp); the terms go upstream inside "basicSearchTerms".
// A purchase costs 10 credits.
//
//   tools::RegistrantAlertTool tool(client);
//   tool.Handle(ctx, req);  // {"included_search_terms":"acme","mode":"purchase"}: {"domainsList":[...]}
#pragma once

#include "tools/lookup/lookup_tool.hpp"

namespace velloran::tools {

namespace detail {
struct RegistrantAlertSpec;
}
using RegistrantAlertTool = LookupTool<detail::RegistrantAlertSpec>;
extern template class LookupTool<detail::RegistrantAlertSpec>;

}  // namespace velloran::tools
