// File: tools/lookup/domain_profile_tools.hpp
//
// The tools that profile one domain, each one upstream request:
//   - "domain_info": the current registration record with redacted or
//     missing fields filled from historical records, passed on unchanged;
//   - "typosquatting": whether the domain belongs to a group of lookalike
//     domains, reduced to {"domain", "groups", "inGroup"}.
//
//   auto tool = std::make_shared<tools::TyposquattingTool>(*client);
//   auto result = tool->Handle(ctx, request);
//   // {"velloranapi_response":{"domain":"exmaple.com","groups":[...],"inGroup":true}}
#pragma once

#include "tools/lookup/lookup_tool.hpp"

namespace velloran::tools {

namespace detail {
struct DomainInfoSpec;
struct TyposquattingSpec;
}  // namespace detail

using DomainInfoTool = LookupTool<detail::DomainInfoSpec>;
using TyposquattingTool = LookupTool<detail::TyposquattingSpec>;

extern template class LookupTool<detail::DomainInfoSpec>;
extern template class LookupTool<detail::TyposquattingSpec>;

}  // namespace velloran::tools
