/*
 * Pins down how a tool call is priced before it runs, and what happens once the price passes 100
 * credits. estimateCredits turns a tool name and its arguments into an estimate, and
 * spendCapRefusalText turns that estimate into the refusal shown to the user. confirmed and
 * declareConfirm cover the way past it: the argument that carries the user's agreement, and the
 * schema entry that announces it.
 */
#include "registry/spend_cap.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace velloran::registry {
namespace {

// With distinct at 0 the n entries all differ. Otherwise the names repeat after that many, so n =
// 100 and distinct = 90 gives d0 to d89 and then d0 to d9 again.
boost::json::object listArgs(const char* key, int n, int distinct = 0) {
  boost::json::object args;
  boost::json::array list;
  for (int i = 0; i < n; ++i) list.emplace_back("d" + std::to_string(distinct ? i % distinct : i) + ".com");
  args[key] = std::move(list);
  return args;
}

TEST(SpendCap, Estimates) {
  auto dns150 = listArgs("domain_names", 150);
  auto e = estimateCredits("bulk_dns_lookup", dns150);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->credits, 150);
  EXPECT_EQ(spendCapRefusalText(*e),
            "This call was not run. It could spend up to 150 credits (1 for each of the 150 entries in "
            "`domain_names`), and this server runs a call estimated at over 100 credits only when the user "
            "has agreed. Nothing was sent to Velloran API and no credits were spent. Tell the user the "
            "estimated cost and ask whether to go ahead; if they agree, repeat the same call with "
            "`confirm: true` added.");

  // An oversized list still yields an estimate, but of 0 credits. The next lines show that the
  // argument name matches in any letter case, that duplicates are charged once (100 entries, 90
  // distinct, 90 credits) and that a subdomain lookup costs 10 an entry. Only an unknown tool
  // gives no estimate.
  EXPECT_EQ(estimateCredits("bulk_dns_lookup", listArgs("domain_names", 250))->credits, 0);  // over the max
  EXPECT_EQ(estimateCredits("bulk_dns_lookup", listArgs("DOMAIN_NAMES", 100))->credits, 100);
  EXPECT_EQ(estimateCredits("bulk_vpn_proxy_detection", listArgs("ip_addresses", 100, 90))->credits, 90);
  EXPECT_EQ(estimateCredits("bulk_subdomain_lookup", listArgs("domain_names", 20))->credits, 200);
  EXPECT_EQ(estimateCredits("threat_intelligence", {})->credits, 100);
  EXPECT_FALSE(estimateCredits("not_a_tool", {}));

  auto typos = boost::json::parse(R"({"included_search_terms":"acme","mode":"PURCHASE","with_typos":true})").as_object();
  e = estimateCredits("brand_alert", typos);
  EXPECT_EQ(e->credits, 300);
  // Here the bracket names the choice that set the price, where a bulk call gives its entry count.
  EXPECT_NE(spendCapRefusalText(*e).find("300 credits (a purchase with `with_typos: true`), and"),
            std::string::npos);
}

// brand_alert is priced by the tool's own reading of its arguments: what
// the tool refuses is priced at nothing (it never reaches the upstream).
TEST(SpendCap, BrandAlertChoice) {
  // A nullopt row is a call the tool refuses, such as one dated 30 February. Preview is a valid
  // choice that is merely free, so the two stay distinct here although both cost 0.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"included_search_terms":"acme","mode":"Purchase","with_typos":true})", "purchase with typos"},
      {R"({"included_search_terms":"acme","mode":"purchase","with_typos":false})", "purchase"},
      {R"({"included_search_terms":"acme","mode":"purchase"})", "purchase"},
      {R"({"included_search_terms":"acme","mode":"preview","with_typos":true})", "preview"},
      {R"({"mode":"purchase","with_typos":true})", std::nullopt},                                 // no terms
      {R"({"included_search_terms":"a,b,c,d,e","mode":"purchase","with_typos":true})", std::nullopt},  // too many
      {R"({"included_search_terms":"acme","mode":"purchase","with_typos":true,"date":"2025-02-30"})", std::nullopt},
      {R"({"included_search_terms":"acme","mode":"buy","with_typos":true})", std::nullopt},
      {R"({"included_search_terms":"acme","mode":"purchase","with_typos":"yes"})", std::nullopt},
  };
  for (const auto& [args, want] : cases) {
    const auto object = boost::json::parse(args).as_object();
    EXPECT_EQ(brandAlertChoice(object), want) << args;
    // The test for an empty want has to come first, because the later branches dereference it.
    const long long credits = !want ? 0 : *want == "purchase with typos" ? 300 : *want == "purchase" ? 10 : 0;
    EXPECT_EQ(estimateCredits("brand_alert", object)->credits, credits) << args;
  }
}

TEST(SpendCap, ConfirmMustBeTheValueTrue) {
  EXPECT_TRUE(confirmed(boost::json::parse(R"({"confirm":true})").as_object()));
  EXPECT_FALSE(confirmed(boost::json::parse(R"({"confirm":"true"})").as_object()));
  EXPECT_FALSE(confirmed(boost::json::parse(R"({"confirm":1})").as_object()));
  EXPECT_FALSE(confirmed({}));
}

// The return value and the schema must agree: true exactly when `confirm` was added.
// threat_intelligence is left out, and its estimate of 100 in the test above is not over 100.
TEST(SpendCap, DeclareConfirm) {
  const std::pair<const char*, bool> cases[] = {
      {"bulk_whois", true},          {"bulk_email_verification", true}, {"bulk_subdomain_lookup", true},
      {"brand_alert", true},         {"bulk_dns_lookup", true},         {"bulk_ip_geolocation", true},
      {"bulk_vpn_proxy_detection", false}, {"threat_intelligence", false}, {"whois", false},
      {"tool_search", false},        {"unknown", false},
  };
  for (const auto& [tool, want] : cases) {
    boost::json::object schema = boost::json::parse(R"({"type":"object","properties":{}})").as_object();
    EXPECT_EQ(declareConfirm(tool, schema), want) << tool;
    EXPECT_EQ(schema.at("properties").as_object().contains("confirm"), want) << tool;
  }
  // A schema without `properties` gets that object created, otherwise the lookup below would
  // throw.
  boost::json::object schema;
  declareConfirm("bulk_whois", schema);
  EXPECT_EQ(schema.at("properties").at("confirm").at("description").as_string(),
            "Pass true to run a call estimated at over 100 credits, once the user has agreed to that cost.");
}

}  // namespace
}  // namespace velloran::registry
