/*
 * Fetches the caller's balances from upstream and writes them as one JSON object. Handle() passes
 * the token from the call's context to the client, turns the answer into maps keyed by product ID,
 * and lets writeProducts() fill the object under the branding key. A failed fetch or an answer
 * without balances becomes an error response before any JSON is written.
 */
#include "tools/account/account_balance_tool.hpp"

#include <boost/json/object.hpp>

#include "callctx/values.hpp"
#include "core/defaults.hpp"
#include "core/json_writer.hpp"
#include "lowbalance/balances.hpp"
#include "lowbalance/products.hpp"
#include "response/response.hpp"
#include "tools/lookup/lookup_tool.hpp"
#include "upstream/whois_client.hpp"

namespace velloran::tools {

namespace {

namespace json = boost::json;

mcp::ToolDefinition balanceDefinition() {
  return lookupDefinition({
      .name = "account_balance",
      .title = "Account Balance",
      .description =
          "Show how many credits this Velloran API account has left on each product, and which tools spend each "
          "product's credits. This call spends no credits. Use it before a large or bulk job to check that the "
          "account can cover it, or after a call fails for lack of credits. A product the account holds without a "
          "credit limit is marked unlimited instead of showing a number. Do NOT use this to look up domains, IP "
          "addresses or emails: it reads only the account's own balances.",
  });
}

// writeProducts(): {"products":[...]}, one record per product in ascending
// ID order, fields in their declared order.
void writeProducts(core::JsonWriter& w, const lowbalance::ProductBalances& b) {
  w.beginObject().key("products").beginArray();
  for (const auto& [id, credits] : b.credits) {
    w.beginObject().key("product_id").number(id);
    // A product without a known name keeps its record, with an empty "product" string.
    const auto name = b.names.find(id);
    w.key("product").string(name == b.names.end() ? std::string_view() : std::string_view(name->second));
    // Values from kUnlimitedCredits upwards mean no limit. The number is left out so that it is
    // not read as a real balance, and a record has either "credits" or "unlimited".
    if (credits < lowbalance::kUnlimitedCredits) {
      w.key("credits").number(credits);
    } else {
      w.key("unlimited").boolean(true);
    }
    // The "tools" member is omitted, not written as an empty array, when no tool spends this
    // product.
    if (const auto tools = lowbalance::ToolsForProduct(id); !tools.empty()) {
      w.key("tools").beginArray();
      for (const auto& t : tools) w.string(t);
      w.endArray();
    }
    w.endObject();
  }
  w.endArray().endObject();
}

}  // namespace

AccountBalanceTool::AccountBalanceTool(upstream::WhoisClient& client)
    : client_(client), definition_(balanceDefinition()) {}

core::Result<mcp::CallToolResult> AccountBalanceTool::Handle(const core::Context& ctx, const mcp::CallToolRequest&) {
  auto answer = client_.GetAccountBalance(ctx, callctx::TokenFromContext(ctx));
  if (!answer) return response::Error(core::Wrap("failed to get account balance", answer.error()));

  const lowbalance::ProductBalances balances = lowbalance::Balances(*answer);
  // An empty list is reported as a bad response, since an empty "products" array could be read as
  // an account with no credits.
  if (balances.credits.empty()) {
    return response::Error(
        core::Error::New("the account-balance response listed no product balances", core::Category::BadResponse));
  }
  std::string branding = client_.GetBranding();
  // Without this default an empty branding would make the key just "_response"; "velloranapi"
  // gives "velloranapi_response".
  if (branding.empty()) branding = defaults::kBranding;
  std::string out;
  core::JsonWriter w(out);
  w.beginObject().key(branding + "_response");
  writeProducts(w, balances);
  w.endObject();
  return mcp::CallToolResult::text(std::move(out));
}

}  // namespace velloran::tools
