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

#include "tools/lookup/lookup_tool.hpp"

namespace velloran::tools {

namespace detail {
struct ThreatIntelligenceSpec;
struct CategorizationSpec;
struct DomainReputationSpec;
}  // namespace detail

using ThreatIntelligenceTool = LookupTool<detail::ThreatIntelligenceSpec>;
using CategorizationTool = LookupTool<detail::CategorizationSpec>;
using DomainReputationTool = LookupTool<detail::DomainReputationSpec>;

extern template class LookupTool<detail::ThreatIntelligenceSpec>;
extern template class LookupTool<detail::CategorizationSpec>;
extern template class LookupTool<detail::DomainReputationSpec>;

}  // namespace velloran::tools
