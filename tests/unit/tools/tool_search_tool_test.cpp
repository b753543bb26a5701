// tool_search: the tokenising rules, the ranking over a catalogue shaped
// like the real registry, and the tool's arguments and result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "lookup_test_support.hpp"
#include "tools/discovery/search_index.hpp"
#include "tools/discovery/tool_search_tool.hpp"

namespace velloran::tools {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::call;

// ---- a catalogue of definitions, texts as the real tools word them ----

struct Param {
  std::string_view name, description;
};

// Builds a definition with an object schema in which each parameter becomes a property of type
// string, even where its text speaks of true or a number. No required list is written.
mcp::ToolDefinition def(std::string_view name, std::string_view title, std::string_view description,
                        std::initializer_list<Param> params) {
  mcp::ToolDefinition d;
  d.name = std::string(name);
  d.annotations.title = std::string(title);
  d.description = std::string(description);
  json::object props;
  for (const Param& p : params) props[p.name] = json::object{{"type", "string"}, {"description", p.description}};
  d.inputSchema = json::object{{"type", "object"}, {"properties", std::move(props)}};
  return d;
}

// Wording, order and number of the entries are test data. The first must stay whois, because
// ResultCarriesFullSchemas edits and checks tools[0]. Limits counts eleven tools, and the ranking
// test depends on single words in these descriptions, so a new tool or a reworded sentence can
// change what several tests expect.
std::vector<mcp::ToolDefinition> catalogue() {
  return {
      def("whois", "Whois",
          "Look up current WHOIS / RDAP registration data for a single domain \u2014 registrar, "
          "creation/expiry/updated dates, nameservers, status codes, and contact info when not redacted. Use this as "
          "the first move when triaging an unknown or suspicious domain. Do NOT use this when you need historical "
          "ownership changes (use `whois_history`) or when you have many domains in a list (use `bulk_whois`).",
          {{"domain", "Domain name to query."},
           {"query_type", "Query type: \"auto\", \"whois\", or \"rdap\"."},
           {"force_refresh", "If true, forces hard refresh. Costs 5 API calls."}}),
      def("whois_history", "Whois History",
          "Retrieve the full timeline of WHOIS changes for a domain \u2014 ownership transfers, registrar moves, "
          "nameserver swaps, and contact edits over time. By default it returns only the number of records, for 1 "
          "credit instead of 50; pass `preview_mode: false` to return the records. Use this when investigating "
          "attribution, domain age, or whether a domain recently changed hands (a common phishing precursor). Do NOT "
          "use this for current registration only (use `whois`) or for enriched-but-current data (use "
          "`domain_info`).",
          {{"domain_name", "Domain name to search."},
           {"preview_mode", "If true (the default), returns only the number of records, for 1 credit instead of 50."},
           {"since_date", "Return results from this date onwards. Format: YYYY-MM-DD."}}),
      def("reverse_whois", "Reverse Whois",
          "Find every domain whose WHOIS record contains a given free-text search term (registrant name, email, "
          "organisation, address, etc.). Wildcards (`*`) and partial matches supported; multiple terms combine with "
          "AND. Use this when pivoting from a known registrant identity to other domains they own. Do NOT use this "
          "when you need a field-targeted query (use `reverse_whois_advanced`) or when you only have the domain "
          "(use `whois` / `whois_history`).",
          {{"included_search_terms", "Comma-separated search terms to include (combined with AND logic)."}}),
      def("dns_lookup", "DNS Lookup",
          "Resolve current DNS records for a domain \u2014 A, AAAA, MX, NS, SOA, TXT, CNAME, PTR, SRV, CAA, DS, "
          "DNSKEY, or `all`. Use this whenever you need today's authoritative answer for any record type. Do NOT use "
          "this for historical resolution data (use `dns_history`), to enumerate domains pointing at an IP (use "
          "`reverse_ip`), or to search records by pattern across the zone (use `reverse_dns`).",
          {{"domain_name", "Domain name to query."},
           {"query_type", "Comma-separated DNS query types (A, MX, NS, SOA, etc.) or \"all\"."}}),
      def("dns_history", "DNS History",
          "Look up historical DNS records for a domain (forward) or domains historically associated with an IP "
          "(reverse). Use this when investigating infrastructure pivots, domain takeovers, or when a current "
          "`dns_lookup` returns sparse/expired data. Do NOT use this for current resolution (use `dns_lookup`) or "
          "for the live set of domains on an IP right now (use `reverse_ip`).",
          {{"domain_name", "Required if \"forward\" search type. Domain name to search."},
           {"ip_address", "Required if \"reverse\" search type. IP address to search."}}),
      def("ipgeolocation", "IP Geolocation",
          "Get geolocation data (country, region, city, ISP, ASN) for an IP address, domain, or email. Falls back "
          "to the caller's IP if no input is provided. Use this when assessing whether a connection or registration "
          "originates from an unexpected geography. Do NOT use this for IP netblock / ASN ownership queries (use "
          "`ip_netblocks`) or when you have many IPs to enrich (use `bulk_ip_geolocation`).",
          {{"ip_address", "IPv4 or IPv6 address. Cannot be used with domain_name or email_address."}}),
      def("vpn_proxy_detection", "VPN & Proxy Detection",
          "Check whether a single IP address belongs to a known VPN, proxy (including residential and open "
          "proxies), Tor exit node, relay, hosting provider or CDN, with a risk score. Use this to vet the IP "
          "behind a login, signup or API call. Do NOT use this for location data (use `ipgeolocation`) or for 2 "
          "or more IPs (use `bulk_vpn_proxy_detection`).",
          {{"ip_address", "IP address to classify (e.g., 185.220.101.1). IPv4 recommended."}}),
      def("domain_reputation", "Domain Reputation",
          "Score a single domain's trustworthiness on a 0\u2013100 scale by running live infrastructure and "
          "configuration checks (certificate validity, mail and name-server setup, malware-database and blackhole "
          "lookups, domain age, and more) and return the contributing test results with human-readable warnings.",
          {{"domain_name", "Domain name to score (e.g., example.com)."}}),
      def("email_verification", "Email Verification",
          "Verify an email address via syntax check, MX lookup, and SMTP deliverability probe. Also flags "
          "disposable, free-provider, and catch-all addresses. Use this for lead-list hygiene or to gate signup "
          "forms. Do NOT use this to look up the registrant email of a domain (use `whois`) or when you have a list "
          "of >1 email (use `bulk_email_verification`).",
          {{"email", "Email address to verify."}}),
      def("bulk_whois", "Bulk WHOIS",
          "Run WHOIS lookups for up to 10,000 domains in a single call. Native bulk via Velloran's Bulk Registry "
          "Lookup API; 1 credit per domain. Use this whenever you have \u22652 domains to look up \u2014 looping "
          "`whois` is strictly worse on rate-limit budget.",
          {{"domains", "Domain names to look up (1 credit per domain, max 10000 per call)."}}),
      def("account_balance", "Account Balance",
          "Show how many credits this Velloran API account has left on each product, and which tools spend each "
          "product's credits. This call spends no credits. Do NOT use this to look up domains, IP addresses or "
          "emails: it reads only the account's own balances.",
          {}),
  };
}

// ---- tokenising ----

TEST(ToolSearchTerms, Rules) {
  struct Case {
    std::string_view name, text;
    std::vector<std::string> want;
  };
  // "up" is dropped from the first text as a stop word, while "ok" in the fourth stays, so
  // shortness alone does not remove a word. Digits join letters, which keeps "ipv4" whole.
  // Lower-casing and the digit test reach beyond ASCII: "ÜBER" becomes "über", and Arabic digits
  // form a term.
  const Case cases[] = {
      {"lower case, runs of letters and digits", "Look up WHOIS/RDAP data, IPv4 & ASN!", {"look", "whois", "rdap", "data", "ipv4", "asn"}},
      {"stop words and repeats dropped", "the domain of the domain is THE Domain", {"domain"}},
      {"underscores split names", "whois_history Whois History", {"whois", "history"}},
      {"unicode letters and digits", "Café ÜBER straße ١٢٣ — ok", {"café", "über", "straße", "١٢٣", "ok"}},
      {"only stop words, punctuation, blanks", "  who is this? -- !! ", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing vectors checks the order too: terms come out in the order of their first
    // occurrence.
    EXPECT_EQ(terms(c.text), c.want);
  }
  // queryTerms() goes further than terms(): it folds variants to one word that the descriptions
  // use. Repeats are removed after the folding, so the four forms of expire leave one "expiry" and
  // eight words become five terms.
  EXPECT_THAT(queryTerms("Expiring expiration EXPIRES expiry owned past trustworthy many"),
              ElementsAre("expiry", "ownership", "historical", "trustworthiness", "bulk"));
}

TEST(ToolSearchTerms, NegativeClausesAndExampleValues) {
  struct Case {
    std::string_view name, text, want;
  };
  // In the first text the period in "v1.2" has a digit after it and the first one in "e.g." a
  // letter, so neither ends the cut. The blanks on both sides of the removed part stay, which is
  // why two stand before "that". In the second text no period inside the clause has a blank after
  // it, so the rest goes and one trailing blank remains.
  const Case clauses[] = {
      {"through the first period before a blank", "Use it. Do NOT use this for v1.2 or e.g. that. Then more.",
       "Use it.  that. Then more."},  // "e.g. " ends the clause
      {"to the end without such a period", "Use it. Do NOT use this (use `whois`).", "Use it. "},
      {"every clause", "A. Do NOT use x. B. Do NOT use y. C", "A.  B.  C"},
      {"letter case is exact", "Do not use this. Kept.", "Do not use this. Kept."},
  };
  for (const Case& c : clauses) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dropNegativeClauses(c.text), c.want);
  }

  // Words are judged one at a time: "(e.g.," goes because a period stands between two letters, and
  // "10:30" because of its colon. What is left is joined with single blanks. If a period at the
  // edge counted, the last word of a sentence would be lost as well.
  const Case examples[] = {
      {"domains, e-mails, addresses, times", "Domain (e.g., example.com) or a@b.io at 8.8.8.8 by 10:30 then",
       "Domain or at by then"},
      {"edge characters do not count", ".hidden trailing. :colon @at a.", ".hidden trailing. :colon @at a."},
      {"white space collapses", "  one\ttwo\n three  ", "one two three"},
  };
  for (const Case& c : examples) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dropExampleValues(c.text), c.want);
  }
  // A separator counts when a letter or digit stands directly on both sides. The first colon of
  // "2001:db8::1" is enough, although the double one is not. "::1" has no such place, and in
  // "a..b" each period has the other as a neighbour.
  EXPECT_TRUE(isIdentifier("2001:db8::1"));
  EXPECT_FALSE(isIdentifier("::1"));
  EXPECT_FALSE(isIdentifier("a..b"));
  EXPECT_TRUE(isIdentifier("müller@exämple.de"));
}

// ---- ranking ----

TEST(ToolSearchRanking, PlainLanguageQueriesFindTheirTool) {
  struct Case {
    std::string_view query, wantFirst;
  };
  // Several queries depend on the folding in queryTerms(). "who owned this domain before" searches
  // for "ownership", which whois_history has in its main text, while whois and ipgeolocation have
  // it only in a Do NOT clause. "past records" reaches dns_history through "historical", and
  // "many" reaches bulk_whois through "bulk".
  const Case cases[] = {
      {"registration history", "whois_history"},
      {"is this IP a VPN", "vpn_proxy_detection"},
      {"past records", "dns_history"},
      {"expiring domains", "whois"},
      {"where is this IP located geolocation", "ipgeolocation"},
      {"is this domain trustworthy", "domain_reputation"},
      {"verify an email address", "email_verification"},
      {"whois for many domains", "bulk_whois"},
      {"credits left", "account_balance"},
      {"resolve dns records", "dns_lookup"},
      {"who owned this domain before", "whois_history"},
  };
  const ToolSearchTool tool("velloranapi", catalogue());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto hits = tool.search(c.query, 5);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits.front()->name, c.wantFirst);
  }
}

// Copies the names in ranked order, so matchers compare strings and a failure prints names instead
// of pointers. The hits are not owned here.
std::vector<std::string> names(const std::vector<const mcp::ToolDefinition*>& hits) {
  std::vector<std::string> out;
  for (const auto* h : hits) out.push_back(h->name);
  return out;
}

TEST(ToolSearchRanking, NegativeClausesAndExamplesDoNotMatch) {
  // alpha and beta both contain "reverse lookups", but alpha has it only in its Do NOT clause, so
  // beta must be the single hit. gamma shows that a tool without a match is left out rather than
  // ranked last.
  std::vector<mcp::ToolDefinition> tools = {
      def("alpha", "Alpha", "Checks things. Do NOT use this for reverse lookups.", {}),
      def("beta", "Beta", "Runs reverse lookups.", {{"host", "A host name (e.g., mailer.example.com)."}}),
      def("gamma", "Gamma", "Reads data.", {}),
  };
  const ToolSearchTool tool("velloranapi", tools);
  EXPECT_THAT(names(tool.search("reverse lookups", 5)), ElementsAre("beta"));
  EXPECT_THAT(names(tool.search("mailer", 5)), IsEmpty()) << "example values are not searched";
  EXPECT_THAT(names(tool.search("host", 5)), ElementsAre("beta")) << "property names are";
}

TEST(ToolSearchRanking, EqualScoresKeepRegistrationOrder) {
  // The definitions differ only in name and title, so "shared words" scores them equally, and a
  // sort that is not stable could shuffle them. With "three shared" the name lifts three_tool to
  // the front, and the two that still tie keep their order behind it.
  std::vector<mcp::ToolDefinition> tools = {
      def("one_tool", "One", "Shared words here.", {}),
      def("two_tool", "Two", "Shared words here.", {}),
      def("three_tool", "Three", "Shared words here.", {}),
  };
  const ToolSearchTool tool("velloranapi", tools);
  EXPECT_THAT(names(tool.search("shared words", 5)), ElementsAre("one_tool", "two_tool", "three_tool"));
  EXPECT_THAT(names(tool.search("three shared", 5)), ElementsAre("three_tool", "one_tool", "two_tool"));
}

TEST(ToolSearchRanking, LabelOutweighsBody) {
  // mentions is registered first and would win a tie, so the expected order shows that the word
  // scores higher in a name and title than in a description.
  std::vector<mcp::ToolDefinition> tools = {
      def("mentions", "Mentions", "Talks about certificates at length.", {}),
      def("certificates", "Certificates", "Reads things.", {}),
  };
  const ToolSearchTool tool("velloranapi", tools);
  EXPECT_THAT(names(tool.search("certificates", 5)), ElementsAre("certificates", "mentions"));
}

// ---- the tool ----

json::value run(ToolSearchTool& tool, std::string_view arguments) {
  // For calls that must succeed. The reply travels as JSON text in the first content block, not as
  // structuredContent, so that text is parsed and returned.
  auto r = tool.Handle(core::Context::background(), call("tool_search", arguments));
  EXPECT_TRUE(r.ok()) << r.error().text();
  // The ASSERT macros return without a value and cannot be used in a function with a result. The
  // failure is recorded above, and the caller gets a JSON null, on which at() would throw.
  if (!r.ok()) return nullptr;
  EXPECT_FALSE(r->isError);
  EXPECT_FALSE(r->structuredContent.has_value());
  return json::parse(r->content.at(0).text);
}

TEST(ToolSearchTool, Definition) {
  // The first constructor argument shows up in the description, here as "acme tools", but not in
  // the tool's name.
  const ToolSearchTool tool("acme", {});
  const mcp::ToolDefinition& d = tool.definition();
  EXPECT_EQ(d.name, "tool_search");
  EXPECT_EQ(d.annotations.title, "Tool Search");
  EXPECT_EQ(d.description,
            "Search available acme tools by keyword. Returns matching tool names, descriptions, and full input "
            "schemas (including required and optional parameters). Use this to discover which tools are relevant to "
            "your task.");
  EXPECT_EQ(d.annotations.readOnlyHint, true);
  EXPECT_EQ(d.annotations.destructiveHint, false);
  EXPECT_EQ(d.annotations.idempotentHint, true);
  EXPECT_EQ(d.annotations.openWorldHint, false);
  // Boost.JSON compares objects without regard to key order, so this fixes the content of the
  // schema but not the order of its properties.
  EXPECT_EQ(json::value(d.inputSchema),
            json::parse(R"({"type":"object","properties":{)"
                        R"("query":{"type":"string","description":"Search query to match against tool names, titles, and descriptions."},)"
                        R"("max_results":{"type":"number","description":"Maximum number of results to return. Defaults to 5."}},)"
                        R"("required":["query"]})"));
  EXPECT_FALSE(mcp::validateToolDefinition(d));
}

TEST(ToolSearchTool, ResultCarriesFullSchemas) {
  auto tools = catalogue();
  // confirm is a boolean, which def() cannot produce, and it is added before the tool is built.
  // Finding it in the result shows that the registered schema is returned, not one rebuilt from
  // searched text.
  tools[0].inputSchema["properties"].as_object()["confirm"] = json::object{{"type", "boolean"}};
  ToolSearchTool tool("velloranapi", tools);
  // Handle() is called directly because run() returns parsed JSON, while the next two checks need
  // the raw text and its key order. The query is echoed exactly as sent, although punctuation and
  // capitals play no part in the search.
  const auto raw = tool.Handle(core::Context::background(), call("tool_search", R"({"query":"WHOIS!?"})"));
  ASSERT_TRUE(raw.ok());
  const std::string& text = raw->content.at(0).text;
  EXPECT_TRUE(text.starts_with(R"({"results":[{"name":")")) << text;
  EXPECT_TRUE(text.ends_with(R"(],"total_available_tools":11,"query":"WHOIS!?"})")) << text;

  const json::value out = json::parse(text);
  const auto& first = out.at("results").at(0).as_object();
  const mcp::ToolDefinition& want = tools[0];
  ASSERT_EQ(first.at("name"), "whois");
  EXPECT_EQ(first.at("title"), "Whois");
  EXPECT_EQ(first.at("description").as_string(), want.description);
  EXPECT_EQ(first.at("input_schema"), json::value(want.inputSchema)) << "as registered, confirm included";
}

// The default of five applies to the number as sent, before it is cut to an integer: 0 and -3 give
// five, but 0.5 becomes 0 and yields nothing. 1e300 fits no integer type, and such a conversion is
// undefined in C++, so a bound has to come before it. A query of blanks or stop words is valid and
// finds nothing, unlike the empty one in ArgumentErrors.
TEST(ToolSearchTool, Limits) {
  struct Case {
    std::string_view name, arguments;
    std::size_t want;
  };
  // "domain" is in eight of the eleven tools.
  const Case cases[] = {
      {"absent: 5", R"({"query":"domain"})", 5},
      {"null: 5", R"({"query":"domain","max_results":null})", 5},
      {"zero: 5", R"({"query":"domain","max_results":0})", 5},
      {"negative: 5", R"({"query":"domain","max_results":-3})", 5},
      {"truncated", R"({"query":"domain","max_results":2.7})", 2},
      {"below one: none", R"({"query":"domain","max_results":0.5})", 0},
      {"above the tools: all matches", R"({"query":"domain","max_results":100})", 8},
      {"huge", R"({"query":"domain","max_results":1e300})", 8},
      {"blanks only: none", R"({"query":"   ","max_results":3})", 0},
      {"stop words only: none", R"({"query":"is it the one?"})", 0},
      {"unknown words: none", R"({"query":"zebra quasar"})", 0},
  };
  ToolSearchTool tool("velloranapi", catalogue());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::value out = run(tool, c.arguments);
    ASSERT_TRUE(out.is_object());
    // The eight matches depend on the clause filter: email_verification and account_balance speak
    // of domains only after "Do NOT use", and vpn_proxy_detection does not mention them at all.
    // Without the filter the cases with a large limit would find more than eight.
    EXPECT_EQ(out.at("results").as_array().size(), c.want);
    EXPECT_EQ(out.at("total_available_tools"), 11);
  }
}

TEST(ToolSearchTool, ArgumentErrors) {
  struct Case {
    std::string_view name, arguments, want;
  };
  // These calls fail with an error instead of returning a result, so run() does not fit here. A
  // missing and an empty query share one message that names the field, while wrong types share a
  // general text. The string "3" is not converted to a number.
  const Case cases[] = {
      {"empty query", R"({"query":""})", R"(validation failed: "query" is required and cannot be empty)"},
      {"no query", R"({"max_results":3})", R"(validation failed: "query" is required and cannot be empty)"},
      {"query not a string", R"({"query":7})", testing::kInvalidInput},
      {"max_results not a number", R"({"query":"whois","max_results":"3"})", testing::kInvalidInput},
      {"arguments not an object", R"(["whois"])", testing::kInvalidInput},
  };
  ToolSearchTool tool("velloranapi", catalogue());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tool.Handle(core::Context::background(), call("tool_search", c.arguments));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(ToolSearchTool, NoToolsNoIndex) {
  ToolSearchTool tool("velloranapi", {});
  // With nothing registered a query is still answered: the results are an empty array, not null or
  // an error.
  const json::value out = run(tool, R"({"query":"whois"})");
  EXPECT_EQ(out, json::parse(R"({"results":[],"total_available_tools":0,"query":"whois"})"));
}

TEST(ToolSearchTool, HugeQuery) {
  // 1 MiB of distinct words and repeats: linear work, and the matching words still count.
  std::string query;
  // The size is tested before each pass, so the text ends a few characters above 1048576. Each
  // pass adds a new word, "w0", "w1" and so on, and one more "domain".
  for (int i = 0; query.size() < (1u << 20); ++i) query += "w" + std::to_string(i) + " domain ";
  // Put last, so that a limit on the text read or the terms kept would lose it and change the
  // winner.
  query += "vpn";
  ToolSearchTool tool("velloranapi", catalogue());
  const json::value out = run(tool, json::serialize(json::object{{"query", query}, {"max_results", 1}}));
  ASSERT_EQ(out.at("results").as_array().size(), 1u);
  // This tool does not contain "domain", whereas eight others do. It can take the single place
  // only if the many thousands of repeats do not add up and outweigh "vpn".
  EXPECT_EQ(out.at("results").at(0).at("name"), "vpn_proxy_detection");
  EXPECT_EQ(out.at("query").as_string().size(), query.size());
}

}  // namespace
}  // namespace velloran::tools
