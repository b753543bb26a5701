// The single-lookup tools that pass one upstream answer on: threat
// intelligence, categorization, domain reputation, domain info and
// typosquatting. One table per concern covers all five.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "args/errors.hpp"
#include "args/validation.hpp"
#include "callctx/values.hpp"
#include "lookup_test_support.hpp"
#include "response/response.hpp"
#include "support/fake_whois_client.hpp"
#include "support/tool_call.hpp"
#include "tools/lookup/domain_profile_tools.hpp"
#include "tools/lookup/reputation_tools.hpp"
#include "upstream/errors.hpp"

namespace velloran::tools {
namespace {

namespace json = boost::json;
using ::testing::_;
using ::testing::AnyNumber;
using ::testing::StrictMock;
using velloran::testing::FakeWhoisClient;
using velloran::tools::testing::expectLookupDefinition;
using velloran::tools::testing::opt;

// Lets the tables below name a tool by string and drive it through the common Tool interface. The
// tool works on the client it is given here, so the client must outlive it.
std::unique_ptr<Tool> makeTool(std::string_view name, upstream::WhoisClient& client) {
  if (name == "threat_intelligence") return std::make_unique<ThreatIntelligenceTool>(client);
  if (name == "categorization") return std::make_unique<CategorizationTool>(client);
  if (name == "domain_reputation") return std::make_unique<DomainReputationTool>(client);
  if (name == "domain_info") return std::make_unique<DomainInfoTool>(client);
  if (name == "typosquatting") return std::make_unique<TyposquattingTool>(client);
  // ADD_FAILURE marks the test as failed but does not stop it. The names in the tables must match
  // the strings above exactly, and a new tool needs a line here before a table can use it.
  ADD_FAILURE() << "no tool " << name;
  return nullptr;
}

// Upstream: a fake client that writes down each upstream request, one line
// per call with the key and every parameter, and answers `answer`.
struct Upstream {
  // Strict, so an upstream method other than the five set up in the constructor fails the test
  // when called.
  StrictMock<FakeWhoisClient> client;
  std::vector<std::string> calls;
  // Read when the upstream call happens, not when the struct is built, so a test can replace it
  // with another object or an error up to the moment it calls `run`.
  upstream::JsonResult answer = json::object();

  // The handlers keep a pointer to this object, so it must stay where it was built; the tests
  // create it as a local and use it in place.
  Upstream() {
    // Shared by the five handlers. The line is stored before the answer is returned, so a request
    // that gets an error is recorded as well. The return is a copy, which leaves `answer` intact
    // for a further call.
    auto note = [this](std::string line) {
      calls.push_back(std::move(line));
      return answer;
    };
    // Any count is allowed, even none, and the key is recorded instead of matched. The mock
    // therefore accepts whatever is sent, and it is up to each test to check the number and
    // content of `calls`.
    EXPECT_CALL(client, GetThreatIntelligenceDetails(_, _, _))
        .Times(AnyNumber())
        .WillRepeatedly([note](auto, auto key, const upstream::GetThreatIntelligenceDetailsParams& p) {
          // The tool's `search_term` arrives as IOC and its `limit` as Size. An absent size prints
          // as "-", which keeps it apart from a number.
          return note("threat key=" + std::string(key) + " ioc=" + p.IOC + " size=" + opt(p.Size));
        });
    EXPECT_CALL(client, GetDomainCategories(_, _, _))
        .Times(AnyNumber())
        .WillRepeatedly([note](auto, auto key, const upstream::GetDomainCategoriesParams& p) {
          // URL is a plain string, so an omitted url and an empty one give the same line, ending
          // in "url=".
          return note("categories key=" + std::string(key) + " domain=" + p.Domain + " url=" + p.URL);
        });
    EXPECT_CALL(client, GetDomainReputation(_, _, _))
        .Times(AnyNumber())
        .WillRepeatedly([note](auto, auto key, const upstream::GetDomainReputationParams& p) {
          // Mode is printed as received, so a call without one ends in "mode=" and shows that the
          // tool filled nothing in.
          return note("reputation key=" + std::string(key) + " domainName=" + p.DomainName + " mode=" + p.Mode);
        });
    EXPECT_CALL(client, GetDomainInfo(_, _, _))
        .Times(AnyNumber())
        .WillRepeatedly([note](auto, auto key, const upstream::GetDomainInfoParams& p) {
          return note("info key=" + std::string(key) + " domainName=" + p.DomainName);
        });
    EXPECT_CALL(client, GetTyposquatting(_, _, _))
        .Times(AnyNumber())
        .WillRepeatedly([note](auto, auto key, const upstream::GetTyposquattingParams& p) {
          // The mode here is the upstream's word, not the caller's: "group" in the arguments shows
          // up as "enriched".
          return note("typosquatting key=" + std::string(key) + " domainName=" + p.DomainName + " mode=" + p.Mode);
        });
  }

  // Runs one call from JSON text to result. The default context carries no caller key, which is
  // why the expected lines in the request table read "key=" with nothing after it.
  core::Result<mcp::CallToolResult> run(std::string_view tool, std::string_view arguments,
                                        const core::Context& ctx = core::Context::background()) {
    // A new tool for each run, so the only things carried from one run to the next are the client,
    // the answer and the recorded calls.
    auto t = makeTool(tool, client);
    return t->Handle(ctx, velloran::testing::toolCall(tool, arguments));
  }
};

// The sequence of `params` matters, as it is compared with the schema by position. Where a
// description is pinned in full, the whole text sits in `descriptionStart`.
struct SingleDefinitionCase {
  std::string_view name, title;
  std::vector<std::pair<std::string_view, std::string_view>> params;  // name, type in schema order
  std::string_view required;                                          // the required list as JSON
  std::string_view descriptionStart, descriptionEnd;
};

// Covers what a client sees before calling: name, title, description, the required list, and the
// name and type of each property. The exact parameter texts are left to the next test.
TEST(SingleLookupTools, Definitions) {
  const SingleDefinitionCase cases[] = {
      {"threat_intelligence", "Threat Intelligence", {{"search_term", "string"}, {"limit", "number"}},
       R"(["search_term"])", "Check whether an indicator of compromise (domain, URL, IP, CIDR, or file hash)",
       "typosquat detection (use `typosquatting`)."},
      {"categorization", "Website Categorization", {{"domain", "string"}, {"url", "string"}}, R"(["domain"])",
       "Classify a domain into IAB Content Taxonomy v3.1", "(use `ip_netblocks` / `whois` for those)."},
      {"domain_reputation", "Domain Reputation", {{"domain_name", "string"}, {"mode", "string"}},
       R"(["domain_name"])",
       "Score a single domain's trustworthiness on a 0\u2013100 scale by running live infrastructure and "
       "configuration checks (certificate validity, mail and name-server setup, malware-database and blackhole "
       "lookups, domain age, and more) and return the contributing test results with human-readable warnings. ",
       "`dns_lookup`)."},
      {"domain_info", "Domain Info", {{"domain_name", "string"}}, R"(["domain_name"])",
       "Get an enriched WHOIS profile for a domain by combining the current record with historical records to "
       "fill redacted or missing fields. Use this when a plain `whois` call returns redacted contacts or sparse "
       "data and you still need registrant/admin details. Do NOT use this for the historical timeline itself "
       "(use `whois_history`) or for a quick first-pass lookup where the current record is sufficient (use "
       "`whois`).",
       ""},
      {"typosquatting", "Typosquatting", {{"domain", "string"}, {"mode", "string"}}, R"(["domain"])",
       "Check whether a domain belongs to a typosquatting group, or expand every domain across all groups "
       "containing it. It calls Velloran API's Cluster Exposure API, formerly the Lookalike Domain API, and checks "
       "one domain per call. Use `mode=probe` for a fast inGroup boolean + groupId triage. Use `mode=group` to "
       "enumerate the full lookalike infrastructure once a probe hits. Do NOT use this to find impersonation "
       "domains or subdomains by name pattern (use `domain_and_subdomain_discovery`) or for malware/phishing "
       "reputation (use `threat_intelligence`).",
       ""},
  };
  for (const SingleDefinitionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Strict and without expectations, so creating a tool and reading its definition must not
    // cause an upstream request.
    StrictMock<FakeWhoisClient> client;
    auto tool = makeTool(c.name, client);
    const mcp::ToolDefinition& def = tool->definition();
    expectLookupDefinition(def, c.name, c.title, c.descriptionStart, c.descriptionEnd);
    EXPECT_EQ(def.inputSchema.at("type"), "object");
    EXPECT_EQ(def.inputSchema.at("required"), json::parse(c.required));
    const json::object& props = def.inputSchema.at("properties").as_object();
    // Has to stop the test on a mismatch: the loop below advances `it` once per expected parameter
    // and would run past the end of a shorter object.
    ASSERT_EQ(props.size(), c.params.size());
    // Iteration follows insertion order, so walking both lists side by side checks the order along
    // with the names.
    auto it = props.begin();
    for (const auto& [name, type] : c.params) {
      EXPECT_EQ(it->key(), name);
      EXPECT_EQ(it->value().at("type").as_string(), type);
      EXPECT_FALSE(it->value().at("description").as_string().empty());
      ++it;
    }
  }
}

TEST(SingleLookupTools, FixedParameterTexts) {
  StrictMock<FakeWhoisClient> client;
  // Returns the property object by value. The tool is a temporary that is gone when the lambda
  // returns, so a reference into its definition would dangle.
  const auto prop = [&](std::string_view tool, std::string_view name) {
    return makeTool(tool, client)->definition().inputSchema.at("properties").at(name).as_object();
  };
  EXPECT_EQ(prop("threat_intelligence", "search_term").at("description"),
            "IoC to check: domain, URL, IP, CIDR, or hash. Supports wildcards for domains, URLs, IPs.");
  EXPECT_EQ(prop("threat_intelligence", "limit").at("description"),
            "Maximum records per page. Max: 10,000. Every 100 records = 1 credit.");
  // With no limit given, none is sent, and the schema accordingly advertises no default.
  EXPECT_FALSE(prop("threat_intelligence", "limit").contains("default"));
  // Only the start and the end of the longer texts are pinned, so the wording in between can
  // change without touching this test.
  EXPECT_TRUE(prop("categorization", "url").at("description").as_string().starts_with(
      "Full URL to classify (optional)."));
  EXPECT_TRUE(prop("categorization", "url").at("description").as_string().ends_with(
      "; set it to categorize a specific page rather than the domain root."));
  EXPECT_TRUE(prop("domain_reputation", "domain_name").at("description").as_string().ends_with(
      ". An IPv4 address is also accepted upstream."));
  EXPECT_TRUE(prop("domain_reputation", "mode").at("description").as_string().ends_with(
      "Note the score is mode-dependent: \"full\" surfaces more warnings and so typically returns a LOWER score "
      "than \"fast\" for the same domain."));
  EXPECT_EQ(prop("domain_reputation", "mode").at("enum"), json::parse(R"(["fast","full"])"));
  // An advertised default need not be sent. Without a mode this tool passes an empty one upstream,
  // whereas typosquatting fills in "probe" itself; the request table shows both.
  EXPECT_EQ(prop("domain_reputation", "mode").at("default"), "fast");
  // These are the caller's words. "group" is translated before it goes upstream, so it must not be
  // expected there.
  EXPECT_EQ(prop("typosquatting", "mode").at("enum"), json::parse(R"(["probe","group"])"));
  EXPECT_EQ(prop("typosquatting", "mode").at("default"), "probe");
  EXPECT_EQ(prop("typosquatting", "mode").at("description"),
            "Response shape: \"probe\" for boolean + groupId only (fast); \"group\" for full list of domains across "
            "all groups (heavier, more credits).");
}

// Argument errors are handler errors that the pipeline answers with an
// example call; the upstream is never asked.
TEST(SingleLookupTools, ArgumentErrors) {
  // One text for input that cannot be read into the expected types. The loop below also uses it to
  // tell which kind of error a case should carry.
  const std::string kInvalid =
      "failed to parse tool input: invalid input provided to the tool: check the parameter types and structure, "
      "then try again your query with the correct parameters";
  struct Case {
    std::string_view tool, arguments;
    std::string wantText;
  };
  // Types are checked before ranges: a limit of 2.5 or "10" is unreadable input, while 0, -5 and
  // 10001 are whole numbers outside 1 to 10000. Unknown members are ignored, so `domain` given to
  // domain_info counts as a missing `domain_name`. A bad mode is quoted back in the caller's
  // spelling, as with "Deep". Typosquatting has no bad-word case because it accepts such words.
  const Case cases[] = {
      {"threat_intelligence", R"({})", R"(validation failed: "search_term" is required and cannot be empty)"},
      {"threat_intelligence", R"({"search_term":""})",
       R"(validation failed: "search_term" is required and cannot be empty)"},
      {"threat_intelligence", R"({"search_term":"evil.example","limit":0})",
       "validation failed: limit must be between 1 and 10000, got: 0"},
      {"threat_intelligence", R"({"search_term":"evil.example","limit":10001})",
       "validation failed: limit must be between 1 and 10000, got: 10001"},
      {"threat_intelligence", R"({"search_term":"evil.example","limit":-5})",
       "validation failed: limit must be between 1 and 10000, got: -5"},
      {"threat_intelligence", R"({"search_term":"evil.example","limit":2.5})", kInvalid},
      {"threat_intelligence", R"({"search_term":"evil.example","limit":"10"})", kInvalid},
      {"threat_intelligence", R"({"search_term":["a"]})", kInvalid},
      {"categorization", R"({"url":"https://a.example/"})",
       R"(validation failed: "domain" is required and cannot be empty)"},
      {"categorization", R"({"domain":"a.example","url":7})", kInvalid},
      {"domain_reputation", R"({"mode":"fast"})",
       R"(validation failed: "domain_name" is required and cannot be empty)"},
      {"domain_reputation", R"({"domain_name":"a.example","mode":"quick"})",
       "validation failed: mode must be one of: [fast full], got: quick"},
      {"domain_reputation", R"({"domain_name":"a.example","mode":"Deep"})",
       "validation failed: mode must be one of: [fast full], got: Deep"},
      {"domain_reputation", R"({"domain_name":"a.example","mode":""})",
       R"(validation failed: "mode" is required and cannot be empty)"},
      {"domain_info", R"({"domain_name":""})", R"(validation failed: "domain_name" is required and cannot be empty)"},
      {"domain_info", R"({"domain":"a.example"})",
       R"(validation failed: "domain_name" is required and cannot be empty)"},
      {"domain_info", R"("a.example")", kInvalid},
      {"typosquatting", R"({"mode":"group"})", R"(validation failed: "domain" is required and cannot be empty)"},
      {"typosquatting", R"({"domain":"a.example","mode":true})", kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.arguments));
    // A new recorder for each case, so the check for no calls cannot be blurred by an earlier one.
    Upstream up;
    auto r = up.run(c.tool, c.arguments);
    // Must stop on an ok result, since the error is read right below.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.wantText);
    // Unreadable input and failed validation share one cause, though they are different errors
    // underneath.
    EXPECT_EQ(response::CauseOf(r.error()), "bad_arguments");
    // Unreadable input is recognised by a fixed error value, a failed check by its error type.
    // Both are tested because code further on can tell them apart in ways the text alone would not
    // reveal.
    if (c.wantText == kInvalid) {
      EXPECT_TRUE(core::is(r.error(), args::errInvalidInput()));
    } else {
      EXPECT_NE(core::as<args::ValidationError>(r.error()), nullptr);
    }
    EXPECT_THAT(up.calls, ::testing::IsEmpty());
  }
}

// What each call sends upstream: one request, with the parameters as the
// tool's description promises.
TEST(SingleLookupTools, UpstreamRequest) {
  struct Case {
    std::string_view tool, arguments, want;
  };
  // The limits 1 and 10000 are the accepted ends of the range, and a null limit counts as absent.
  // The search term is not trimmed, hence the two spaces before "size=". Domain reputation
  // compares modes without regard to case but sends the caller's spelling, so "FULL" stays "FULL".
  // Typosquatting is the other way round: only the exact word "group" becomes "enriched", and
  // "Group" or an unknown word falls back to "probe".
  const Case cases[] = {
      {"threat_intelligence", R"({"search_term":"*.evil.example"})", "threat key= ioc=*.evil.example size=-"},
      {"threat_intelligence", R"({"search_term":"1.2.3.0/24","limit":1})", "threat key= ioc=1.2.3.0/24 size=1"},
      {"threat_intelligence", R"({"search_term":" 44d88612fea8a8f36de82e1278abb02f ","limit":10000})",
       "threat key= ioc= 44d88612fea8a8f36de82e1278abb02f  size=10000"},
      {"threat_intelligence", R"({"search_term":"a.example","limit":null})", "threat key= ioc=a.example size=-"},
      {"categorization", R"({"domain":"a.example"})", "categories key= domain=a.example url="},
      {"categorization", R"({"domain":"a.example","url":""})", "categories key= domain=a.example url="},
      {"categorization", R"({"domain":"a.example","url":"https://a.example/shop?x=1"})",
       "categories key= domain=a.example url=https://a.example/shop?x=1"},
      {"domain_reputation", R"({"domain_name":"a.example"})", "reputation key= domainName=a.example mode="},
      {"domain_reputation", R"({"domain_name":"a.example","mode":"FULL"})",
       "reputation key= domainName=a.example mode=FULL"},
      {"domain_reputation", R"({"domain_name":"192.0.2.7","mode":"fast"})",
       "reputation key= domainName=192.0.2.7 mode=fast"},
      {"domain_info", R"({"domain_name":"a.example","extra":1})", "info key= domainName=a.example"},
      {"typosquatting", R"({"domain":"a.example"})", "typosquatting key= domainName=a.example mode=probe"},
      {"typosquatting", R"({"domain":"a.example","mode":"group"})",
       "typosquatting key= domainName=a.example mode=enriched"},
      {"typosquatting", R"({"domain":"a.example","mode":"Group"})",
       "typosquatting key= domainName=a.example mode=probe"},
      {"typosquatting", R"({"domain":"a.example","mode":"everything"})",
       "typosquatting key= domainName=a.example mode=probe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.arguments));
    Upstream up;
    auto r = up.run(c.tool, c.arguments);
    // The error text is only evaluated when the check fails, which is also the only time there is
    // an error to read.
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Matches the complete list, so a second request would fail as surely as a wrong one.
    EXPECT_THAT(up.calls, ::testing::ElementsAre(c.want));
  }
}

// A well-formed call of each tool, and whether it passes the upstream
// answer on unchanged.
struct MinimalCall {
  // The arguments are the least each tool accepts, its one required member, so the tests using
  // this table stay clear of optional parameters.
  std::string_view tool, arguments;
  bool passThrough;
};
// Shared by the caller key test and the envelope test. Typosquatting is marked false because it
// builds a record of its own from the answer.
constexpr MinimalCall kMinimalCalls[] = {
    {"threat_intelligence", R"({"search_term":"evil.example"})", true},
    {"categorization", R"({"domain":"evil.example"})", true},
    {"domain_reputation", R"({"domain_name":"evil.example"})", true},
    {"domain_info", R"({"domain_name":"evil.example"})", true},
    {"typosquatting", R"({"domain":"evil.example"})", false},
};

TEST(SingleLookupTools, PassTheCallersKey) {
  // The key travels in the context, not in the arguments, so it has to be placed there before the
  // call.
  const core::Context ctx = callctx::WithToken(core::Context::background(), "caller-key");
  for (const auto& [tool, arguments, passThrough] : kMinimalCalls) {
    SCOPED_TRACE(tool);
    Upstream up;
    ASSERT_TRUE(up.run(tool, arguments, ctx).ok());
    // Stops before `calls[0]` is read from an empty list, and also rules out a second request.
    ASSERT_EQ(up.calls.size(), 1u);
    // The spaces on both sides make the match exact: a key with something added in front or behind
    // would not fit. They work because the key is neither first nor last in a recorded line.
    EXPECT_THAT(up.calls[0], ::testing::HasSubstr(" key=caller-key "));
  }
}

// Upstream failures are results with the tool's own prefix and the cause
// read from the upstream error.
TEST(SingleLookupTools, UpstreamFailuresAreErrorResults) {
  struct Case {
    std::string_view tool, arguments, prefix;
    core::Error err;
    std::string_view wantCause;
  };
  // Each tool is paired with a different kind of error, so one pass covers five prefixes and five
  // causes. The 502 status, for instance, is expected as "upstream_5xx", and the rate limit error
  // as "rate_limited".
  const Case cases[] = {
      {"threat_intelligence", R"({"search_term":"a.example"})", "failed to get threat intelligence details: ",
       core::Error::Of(upstream::UnauthorizedError{"Access restricted"}), "upstream_refused"},
      {"categorization", R"({"domain":"a.example"})", "failed to get domain categories: ",
       core::Error::Of(upstream::InvalidParamsError{"domain is invalid"}), "upstream_invalid_params"},
      {"domain_reputation", R"({"domain_name":"a.example"})", "failed to get domain reputation: ",
       core::Error::Of(upstream::TooManyRequestsError{.Message = "per minute", .RetryAfterSeconds = 3,
                                                      .Bucket = "minute"}),
       "rate_limited"},
      {"domain_info", R"({"domain_name":"a.example"})", "failed to get domain info: ",
       core::Error::Of(upstream::HTTPStatusError{502, "502 Bad Gateway"}), "upstream_5xx"},
      {"typosquatting", R"({"domain":"a.example"})", "failed to get typosquatting data: ",
       upstream::errTokenRequired(), "missing_token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    Upstream up;
    // Replaces the default empty object; the handlers read it during the call, so this must come
    // before `run`.
    up.answer = c.err;
    auto r = up.run(c.tool, c.arguments);
    // An upstream failure must reach the caller as an answer with `isError` set. Argument errors
    // take the other route and make the handler itself return an error.
    ASSERT_TRUE(r.ok()) << "upstream failures are results, not handler errors: " << r.error().text();
    EXPECT_TRUE(r->isError);
    ASSERT_EQ(r->content.size(), 1u);
    // The expected text is the tool's prefix followed by the error's own text, so the wording of
    // each upstream error is not repeated in the table.
    EXPECT_EQ(r->content[0].text, std::string(c.prefix) + c.err.text());
    EXPECT_EQ(r->meta.at("errorCause").as_string(), c.wantCause);
  }
}

// The pass-through tools answer with the upstream object as it came, under
// the branding key.
TEST(SingleLookupTools, PassThroughEnvelope) {
  // The members are deliberately out of alphabetical order and one value holds an ampersand, so
  // that the sorting and escaping in the output become visible.
  const std::string_view answer =
      R"({"total":2,"results":[{"value":"evil.example","iocType":"domain","threatType":"C&C",)"
      R"("firstSeen":1718000000,"lastSeen":1718600000}]})";
  for (const auto& [tool, arguments, passThrough] : kMinimalCalls) {
    // Typosquatting has a test of its own below.
    if (!passThrough) continue;
    SCOPED_TRACE(tool);
    Upstream up;
    // Changes the envelope key to "acme_response"; it is set before the call, as the tool reads it
    // from the client.
    up.client.branding = "acme";
    up.answer = json::parse(answer).as_object();
    auto r = up.run(tool, arguments);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->isError);
    ASSERT_EQ(r->content.size(), 1u);
    EXPECT_EQ(r->content[0].text,
              R"({"acme_response":{"results":[{"firstSeen":1718000000,"iocType":"domain","lastSeen":1718600000,)"
              R"("threatType":"C\u0026C","value":"evil.example"}],"total":2}})");
  }
}

// typosquatting reduces the answer to the domain, its groups and whether it
// is in any.
TEST(SingleLookupTools, TyposquattingRecord) {
  // `answer` is what upstream returns and `want` the exact text of the result, envelope included.
  struct Case {
    std::string_view name, arguments, answer, want;
  };
  // `result` becomes `groups` with its entries kept whole, and other top-level members such as
  // credits are dropped. The domain is the caller's spelling: "Plain.Example" stays although
  // upstream answers "plain.example". An empty list gives [] and a missing or non-list result
  // gives null; `inGroup` is false in both situations and true once the list has an entry.
  const Case cases[] = {
      {"in a group (probe)", R"({"domain":"exmaple.com"})",
       R"({"domainName":"exmaple.com","result":[{"groupId":"g-17","domainsCount":12,"firstSeen":"2025-01-02",)"
       R"("lastSeen":"2025-05-30"}],"credits":1})",
       R"({"velloranapi_response":{"domain":"exmaple.com","groups":[{"domainsCount":12,"firstSeen":"2025-01-02",)"
       R"("groupId":"g-17","lastSeen":"2025-05-30"}],"inGroup":true}})"},
      {"group listing", R"({"domain":"exmaple.com","mode":"group"})",
       R"({"result":[{"groupId":"g-1","domains":["exmaple.com","examp1e.com"]},{"groupId":"g-2","domains":[]}]})",
       R"({"velloranapi_response":{"domain":"exmaple.com","groups":[{"domains":["exmaple.com","examp1e.com"],)"
       R"("groupId":"g-1"},{"domains":[],"groupId":"g-2"}],"inGroup":true}})"},
      {"empty list", R"({"domain":"Plain.Example"})", R"({"domainName":"plain.example","result":[]})",
       R"({"velloranapi_response":{"domain":"Plain.Example","groups":[],"inGroup":false}})"},
      {"no result member", R"({"domain":"plain.example"})", R"({"domainName":"plain.example"})",
       R"({"velloranapi_response":{"domain":"plain.example","groups":null,"inGroup":false}})"},
      {"result not a list", R"({"domain":"plain.example"})", R"({"result":{"groupId":"g-1"}})",
       R"({"velloranapi_response":{"domain":"plain.example","groups":null,"inGroup":false}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upstream up;
    // The parsed text must be an object, since as_object would throw on anything else.
    up.answer = json::parse(c.answer).as_object();
    auto r = up.run("typosquatting", c.arguments);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->content.size(), 1u);
    // An exact text comparison, so the sorted member order is part of what is checked: "domain",
    // "groups", "inGroup".
    EXPECT_EQ(r->content[0].text, c.want);
  }
}

}  // namespace
}  // namespace velloran::tools
