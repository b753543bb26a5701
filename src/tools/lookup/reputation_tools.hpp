// File: tools/lookup/reputation_tools.hpp
//
// The tools that judge a domain or an indicator, each one upstream request
// whose answer is passed on unchanged:
//   - "threat_intelligence": is an indicator (domain, URL, IP, CIDR, hash)
//     listed in the threat feeds;
//   - "categorization": the IAB content categories of a domain or a page;
//   - "domain_reputation": a 0-100 trust score from live checks.
//
//   auto tool = std::make_shared<tools::ThreatIntelligenceTool>(*client);
//   auto result = tool->Handle(ctx, request);  // {"velloranapi_response": {"total": ...}}
#pragma once

#include "tools/lookup/single_lookup.hpp"

namespace velloran::tools {

namespace detail {
struct ThreatIntelligenceSpec;
struct CategorizationSpec;
struct DomainReputationSpec;
}  // namespace detail

using ThreatIntelligenceTool = SingleLookupTool<detail::ThreatIntelligenceSpec>;
using CategorizationTool = SingleLookupTool<detail::CategorizationSpec>;
using DomainReputationTool = SingleLookupTool<detail::DomainReputationSpec>;

extern template class SingleLookupTool<detail::ThreatIntelligenceSpec>;
extern template class SingleLookupTool<detail::CategorizationSpec>;
extern template class SingleLookupTool<detail::DomainReputationSpec>;

}  // namespace velloran::tools
