// File: unit/tools/lookup_test_support.hpp
//
// What the lookup tool tests share: a call request from literal arguments,
// the upstream's optional integers printed for comparison, and the runner of
// an argument table over a strict fake client, and the checks every lookup
// tool's definition passes.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "mcp/protocol.hpp"
#include "support/fake_whois_client.hpp"
#include "tools/tool.hpp"
#include "upstream/params.hpp"

namespace velloran::tools::testing {

inline mcp::CallToolRequest call(std::string_view name, std::string_view arguments) {
  mcp::CallToolRequest req;
  req.name = std::string(name);
  req.arguments = boost::json::parse(arguments);
  return req;
}

// opt(): an optional upstream integer as text, "-" when absent.
inline std::string opt(const upstream::OptInt& v) { return v ? std::to_string(*v) : std::string("-"); }

// flagText(): an optional upstream boolean as text, "-" when absent.
inline std::string flagText(const upstream::OptBool& b) { return b ? (*b ? "true" : "false") : "-"; }

// pieces(): a list sent upstream, its items between bars so that empty
// items show: "[a||b]".
inline std::string pieces(const upstream::StringList& l) {
  std::string out = "[";
  for (std::size_t i = 0; i < l.size(); ++i) out += (i ? "|" : "") + l[i];
  return out + "]";
}

inline const std::string kInvalidInput =
    "failed to parse tool input: invalid input provided to the tool: check the parameter types and structure, "
    "then try again your query with the correct parameters";

// ArgCase: one call's arguments and either the handler error it must give
// (and then the upstream is never asked) or the parameters it must send,
// as the test's printer writes them.
struct ArgCase {
  std::string_view name;
  std::string_view arguments;
  std::string wantError;   // empty: the call goes upstream
  std::string wantSent{};  // the printed parameter record
};

// runArgumentCases(): each case through a fresh tool over a strict fake.
// `expectCall` sets up the one upstream call a passing case makes and
// stores the printed parameters in its second argument.
template <class ToolT>
void runArgumentCases(std::string_view tool, std::span<const ArgCase> cases,
                      const std::function<void(velloran::testing::FakeWhoisClient&, std::string&)>& expectCall) {
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::StrictMock<velloran::testing::FakeWhoisClient> client;
    std::string sent;
    if (c.wantError.empty()) expectCall(client, sent);
    ToolT t(client);
    auto r = t.Handle(core::Context::background(), call(tool, c.arguments));
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r.ok()) << "the call should have been refused";
      EXPECT_EQ(r.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->isError) << r->content.at(0).text;
    EXPECT_EQ(sent, c.wantSent);
  }
}

// expectLookupDefinition(): what every lookup tool's definition says: its
// name and title, the four hints of a read-only open-world lookup, the first
// and last words of its description, and a definition clients accept.
inline void expectLookupDefinition(const mcp::ToolDefinition& def, std::string_view name, std::string_view title,
                                   std::string_view descriptionStart, std::string_view descriptionEnd) {
  EXPECT_EQ(def.name, name);
  EXPECT_EQ(def.annotations.title, title);
  EXPECT_EQ(def.annotations.readOnlyHint, true);
  EXPECT_EQ(def.annotations.destructiveHint, false);
  EXPECT_EQ(def.annotations.idempotentHint, true);
  EXPECT_EQ(def.annotations.openWorldHint, true);
  EXPECT_TRUE(def.description.starts_with(descriptionStart)) << def.description;
  EXPECT_TRUE(def.description.ends_with(descriptionEnd)) << def.description;
  EXPECT_FALSE(mcp::validateToolDefinition(def));
}

}  // namespace velloran::tools::testing
