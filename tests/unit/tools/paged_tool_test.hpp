// File: tools/paged_tool_test.hpp
//
// Shared by the tests of the paged research tools: a fixture with a strict
// fake upstream client, a fake clock and a page-token key, and the reading
// of a successful page.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <string>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "pagination/page_token_key.hpp"
#include "support/fake_whois_client.hpp"

namespace velloran::tools::testing {

class PagedToolTest : public ::testing::Test {
 protected:
  void SetUp() override { pagination::SetTokenKey(core::sha256("test-key")); }
  void TearDown() override { pagination::ResetTokenKeyForTest(); }

  ::testing::StrictMock<velloran::testing::FakeWhoisClient> client;
  core::FakeClock clock;
  const core::Context ctx = core::Context::background();
};

// successBody(): the response object of a successful call; a test failure
// (and an empty object) for anything else.
inline boost::json::object successBody(const core::Result<mcp::CallToolResult>& r) {
  EXPECT_TRUE(r.ok()) << r.error().text();
  if (!r.ok()) return {};
  EXPECT_FALSE(r->isError) << r->content.at(0).text;
  if (r->isError) return {};
  const boost::json::object out = boost::json::parse(r->content.at(0).text).as_object();
  return out.at("velloranapi_response").as_object();
}

// nextToken(): the page's next_page_token, empty when it has none.
inline std::string nextToken(const boost::json::object& pagination) {
  const auto* t = pagination.if_contains("next_page_token");
  return t ? std::string(t->as_string()) : std::string();
}

}  // namespace velloran::tools::testing
