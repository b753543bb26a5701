// File: support/tool_call.hpp
//
// toolCall(): a tools/call request for a tool test, its arguments written
// as JSON text.
//
//   auto r = tool.Handle(ctx, testing::toolCall("whois", R"({"domain":"a.com"})"));
#pragma once

#include <boost/json/parse.hpp>
#include <string>
#include <string_view>

#include "mcp/protocol.hpp"

namespace velloran::testing {

inline mcp::CallToolRequest toolCall(std::string_view tool, std::string_view arguments) {
  mcp::CallToolRequest req;
  req.name = std::string(tool);
  req.arguments = boost::json::parse(arguments);
  return req;
}

}  // namespace velloran::testing
