// File: tools/research/reverse_lookup_tools.hpp
//
// The reverse infrastructure lookups: "reverse_ip" (domains pointing at an
// IPv4 address), "reverse_mx" (domains using a mail server) and
// "reverse_ns" (domains delegated to a name server). One call is one
// upstream request of at most 300 rows; the upstream pages by its own "from"
// needle, the last name of a full page. Every answer gets "has_more" and, on
// a full page whose last row has a name, "next_from_needle" to pass back as
// "from_needle". With "preview" the per-domain detail members go.
//
// The three share one body (a LookupTool spec over a small table of what
// differs: names, texts, the upstream operation and its parameter members).
//
//   auto tool = std::make_shared<tools::ReverseIpTool>(*client);
//   auto result = tool->Handle(ctx, request);  // {"velloranapi_response": {"result":[...],"has_more":true,...}}
#pragma once

#include <boost/json/object.hpp>

#include "tools/lookup/lookup_tool.hpp"

namespace velloran::tools {

namespace detail {
struct ReverseIpSpec;
struct ReverseMxSpec;
struct ReverseNsSpec;
}  // namespace detail

using ReverseIpTool = LookupTool<detail::ReverseIpSpec>;
using ReverseMxTool = LookupTool<detail::ReverseMxSpec>;
using ReverseNsTool = LookupTool<detail::ReverseNsSpec>;
extern template class LookupTool<detail::ReverseIpSpec>;
extern template class LookupTool<detail::ReverseMxSpec>;
extern template class LookupTool<detail::ReverseNsSpec>;

// The rows of one upstream page; a full page may have more after it.
inline constexpr std::size_t kReversePageRows = 300;

// removePreviewDetails(): drops the per-domain detail members ("first_seen",
// "last_visit", "active", "wildcard") at every depth; what "preview" of the
// reverse lookups (and of reverse_dns) leaves is the names.
void removePreviewDetails(boost::json::object& answer);

// addPageContinuation(): "has_more" (300 or more object rows in "result")
// and, on such a full page, "next_from_needle" = the last row's non-empty
// "name". Nothing when "result" is not a list.
void addPageContinuation(boost::json::object& answer);

}  // namespace velloran::tools
