// account_balance: its definition, the products it lists (ascending IDs,
// unlimited ones marked, the tools of each), and answers that list nothing
// or fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "callctx/values.hpp"
#include "lookup_test_support.hpp"
#include "tools/account/account_balance_tool.hpp"
#include "upstream/errors.hpp"

namespace velloran::tools {
namespace {

namespace json = boost::json;
using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;
using testing::call;
using velloran::testing::FakeWhoisClient;

TEST(AccountBalanceTool, Definition) {
  // A strict mock fails on any call not expected, so building the tool and reading its definition
  // must not reach the upstream.
  StrictMock<FakeWhoisClient> client;
  const AccountBalanceTool tool(client);
  const mcp::ToolDefinition& d = tool.definition();
  EXPECT_EQ(d.name, "account_balance");
  EXPECT_EQ(d.annotations.title, "Account Balance");
  EXPECT_EQ(d.description,
            "Show how many credits this Velloran API account has left on each product, and which tools spend each "
            "product's credits. This call spends no credits. Use it before a large or bulk job to check that the "
            "account can cover it, or after a call fails for lack of credits. A product the account holds without a "
            "credit limit is marked unlimited instead of showing a number. Do NOT use this to look up domains, IP "
            "addresses or emails: it reads only the account's own balances.");
  EXPECT_EQ(d.annotations.readOnlyHint, true);
  EXPECT_EQ(d.annotations.destructiveHint, false);
  EXPECT_EQ(d.annotations.idempotentHint, true);
  EXPECT_EQ(d.annotations.openWorldHint, true);
  // Compared as JSON values, so spacing and member order don't matter. The tool takes no
  // arguments.
  EXPECT_EQ(json::value(d.inputSchema), json::parse(R"({"type":"object","properties":{}})"));
  // The validator returns an error or nothing; false means that the definition is valid.
  EXPECT_FALSE(mcp::validateToolDefinition(d));
}

TEST(AccountBalanceTool, ListsProductsInAscendingOrder) {
  StrictMock<FakeWhoisClient> client;
  // Names the envelope of the answer: "acme" gives "acme_response".
  client.branding = "acme";
  // In the upstream's order; some elements are not balances.
  const char* answer = R"({"data":[
      {"product_id":14,"credits":1000000000,"product":{"id":14,"name":"Domain Insight Bundle"}},
      {"product_id":1,"credits":4980,"product":{"id":1,"name":"Registry Lookup API"}},
      {"product_id":92,"credits":0,"product":{"id":92,"name":"Anonymizer <Detection> API"}},
      {"product_id":8,"credits":-3.9,"product":{"name":7}},
      {"product_id":31,"credits":100000,"product":{"id":31,"name":"Bulk Address Location API"}},
      {"product_id":61,"credits":2000000000.5},
      {"product_id":"26","credits":5},
      {"product_id":27,"credits":"5"},
      {"credits":5},
      "not a balance", 7, null],
    "meta":{"ignored":true}})";
  // The key must be the one the context carries, and the upstream is asked exactly once.
  EXPECT_CALL(client, GetAccountBalance(_, "caller-key")).WillOnce(Return(json::parse(answer).as_object()));
  AccountBalanceTool tool(client);
  auto r = tool.Handle(callctx::WithToken(core::Context::background(), "caller-key"), call("account_balance", "{}"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->isError);
  ASSERT_EQ(r->content.size(), 1u);
  // Credits lose their fraction toward zero, so -3.9 becomes -3. The balances of 1000000000 and
  // 2000000000.5 are shown as "unlimited" in place of a number, while 100000 is still a number and
  // 0 stays 0. Product 31 has no tools to name, so that member is left out rather than sent empty.
  // The angle brackets in a name are escaped in the output.
  EXPECT_EQ(r->content[0].text,
            R"({"acme_response":{"products":[)"
            R"({"product_id":1,"product":"Registry Lookup API","credits":4980,"tools":["bulk_whois","whois"]},)"
            R"({"product_id":8,"product":"","credits":-3,"tools":["bulk_ip_geolocation","ipgeolocation"]},)"
            R"({"product_id":14,"product":"Domain Insight Bundle","unlimited":true,"tools":["brand_alert",)"
            R"("bulk_subdomain_lookup","dns_history","domain_and_subdomain_discovery","domain_info",)"
            R"("registrant_alert","reverse_dns","reverse_ip","reverse_mx","reverse_ns","reverse_whois",)"
            R"("reverse_whois_advanced","subdomain_lookup","typosquatting","whois_history"]},)"
            R"({"product_id":31,"product":"Bulk Address Location API","credits":100000},)"
            R"({"product_id":61,"product":"","unlimited":true,"tools":["ssl_certificates"]},)"
            R"({"product_id":92,"product":"Anonymizer \u003cDetection\u003e API","credits":0,)"
            R"("tools":["bulk_vpn_proxy_detection","vpn_proxy_detection"]}]}})");
}

TEST(AccountBalanceTool, NothingListedIsABadResponse) {
  // No data, an empty list, an object where the list belongs, and a list whose elements each lack
  // the ID or the credits. None of them leaves a balance to show, so the tool reports an error
  // instead of an empty list.
  const char* answers[] = {
      R"({})",
      R"({"data":[]})",
      R"({"data":{"product_id":1,"credits":5}})",
      R"({"data":[{"product_id":1},{"credits":5}]})",
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    StrictMock<FakeWhoisClient> client;
    // The context carries no token here, so the key passed on is empty.
    EXPECT_CALL(client, GetAccountBalance(_, "")).WillOnce(Return(json::parse(answer).as_object()));
    AccountBalanceTool tool(client);
    auto r = tool.Handle(core::Context::background(), call("account_balance", "{}"));
    // The call itself succeeds; the failure is told inside the result, through isError, the text
    // and the errorCause in its meta.
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->isError);
    EXPECT_EQ(r->content.at(0).text, "the account-balance response listed no product balances");
    EXPECT_EQ(r->meta.at("errorCause"), "bad_response");
  }
}

TEST(AccountBalanceTool, UpstreamFailureIsAnErrorResult) {
  StrictMock<FakeWhoisClient> client;
  // The upstream's error text is kept whole behind the tool's own prefix, and this error type maps
  // to the cause "upstream_refused".
  const core::Error err = core::Error::Of(upstream::UnauthorizedError{"Access restricted"});
  EXPECT_CALL(client, GetAccountBalance(_, "")).WillOnce(Return(err));
  AccountBalanceTool tool(client);
  auto r = tool.Handle(core::Context::background(), call("account_balance", "{}"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->isError);
  EXPECT_EQ(r->content.at(0).text, "failed to get account balance: " + err.text());
  EXPECT_EQ(r->meta.at("errorCause"), "upstream_refused");
}

}  // namespace
}  // namespace velloran::tools
