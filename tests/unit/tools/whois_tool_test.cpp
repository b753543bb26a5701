/*
 * Checks how the whois tool turns JSON arguments into one GetWhoisDetails call and wraps what
 * comes back. Arguments are checked first: bad ones end as handler errors before the upstream is
 * reached, while a failure of the upstream itself is a normal result marked isError. Tests and
 * table cases build their own strict mock and tool, so expectations do not carry over from one to
 * the next. The mapping tests save the parameters the mock received and render them with fields(),
 * so a record can be compared as one line of text.
 */
#include "tools/lookup/whois_tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "args/errors.hpp"
#include "args/validation.hpp"
#include "callctx/values.hpp"
#include "response/response.hpp"
#include "support/fake_whois_client.hpp"
#include "support/tool_call.hpp"
#include "upstream/errors.hpp"

namespace velloran::tools {
namespace {

namespace json = boost::json;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SaveArg;
using ::testing::StrictMock;
using velloran::testing::FakeWhoisClient;

// Takes text rather than an object, so a case can also send arguments that are not an object, such
// as ["a.com"].
mcp::CallToolRequest whoisCall(std::string_view arguments) { return velloran::testing::toolCall("whois", arguments); }

TEST(WhoisTool, Definition) {
  // No expectation is set, so building the tool and reading its definition must not call the
  // upstream.
  StrictMock<FakeWhoisClient> client;
  const WhoisTool tool(client);
  const mcp::ToolDefinition& def = tool.definition();
  EXPECT_EQ(def.name, "whois");
  EXPECT_EQ(def.annotations.title, "Whois");
  EXPECT_EQ(def.annotations.readOnlyHint, true);
  EXPECT_EQ(def.annotations.destructiveHint, false);
  EXPECT_EQ(def.annotations.idempotentHint, true);
  EXPECT_EQ(def.annotations.openWorldHint, true);
  // Only the start and the end of the description are fixed; the text between them can change
  // without touching this test.
  EXPECT_TRUE(def.description.starts_with("Look up current WHOIS / RDAP registration data for a single domain \u2014"));
  EXPECT_TRUE(def.description.ends_with("(use `bulk_whois`)."));
  EXPECT_FALSE(mcp::validateToolDefinition(def));

  const json::object& schema = def.inputSchema;
  EXPECT_EQ(schema.at("type"), "object");
  EXPECT_EQ(schema.at("required"), json::parse(R"(["domain"])"));
  // The parameters, in their declared order, with their types.
  const std::pair<std::string_view, std::string_view> want[] = {
      {"domain", "string"},
      {"query_type", "string"},
      {"prefer_refresh_even_if_incomplete", "boolean"},
      {"force_refresh", "boolean"},
      {"include_domain_availability", "boolean"},
      {"include_ip_for_domain_queried", "boolean"},
      {"get_host_ip_whois_on_no_domain_data", "boolean"},
      {"get_registrar_proxy_data", "boolean"},
      {"fetch_whois_from_registry_only", "boolean"},
      {"remove_raw_text", "boolean"},
      {"parse_registry_raw_text", "boolean"},
      {"parse_registrar_raw_text", "boolean"},
  };
  const json::object& props = schema.at("properties").as_object();
  // The loop moves the iterator along with the table and has no end check of its own, so the sizes
  // must agree before it starts.
  ASSERT_EQ(props.size(), std::size(want));
  auto it = props.begin();
  for (const auto& [name, type] : want) {
    SCOPED_TRACE(name);
    // Boost.JSON keeps members in insertion order, which is what makes a comparison by position
    // meaningful.
    EXPECT_EQ(it->key(), name);
    EXPECT_EQ(it->value().at("type").as_string(), type);
    EXPECT_FALSE(it->value().at("description").as_string().empty());
    ++it;
  }
  // The same three values in the same order appear in the error for a query_type outside the list,
  // so a new value has to be added in both expectations.
  EXPECT_EQ(props.at("query_type").at("enum"), json::parse(R"(["auto","whois","rdap"])"));
  EXPECT_EQ(props.at("query_type").at("default"), "auto");
  EXPECT_EQ(props.at("get_registrar_proxy_data").at("description"),
            "If true, includes registrar WHOIS proxy info in \"privateWhoisProxy\".");
}

// Argument errors are handler errors that the pipeline answers with an
// example call; the upstream is never asked.
TEST(WhoisTool, ArgumentErrors) {
  struct Case {
    std::string_view name, arguments, wantText;
    bool invalidInput;  // the invalid-input sentinel rather than a ValidationError
  };
  // Kept in a named string declared before the table because wantText is only a view; a temporary
  // would leave it dangling.
  const std::string kInvalid =
      "failed to parse tool input: invalid input provided to the tool: check the parameter types and structure, "
      "then try again your query with the correct parameters";
  // A wrong JSON type gives the invalid-input error, while a missing or unacceptable value gives a
  // ValidationError. The text "true" is not converted to a boolean. "DNS" is reported as dns, so
  // query_type is put in lower case before it is compared with the list.
  const Case cases[] = {
      {"domain not a string", R"({"domain":5})", kInvalid, true},
      {"boolean given as text", R"({"domain":"a.com","force_refresh":"true"})", kInvalid, true},
      {"query_type not a string", R"({"domain":"a.com","query_type":1})", kInvalid, true},
      {"arguments not an object", R"(["a.com"])", kInvalid, true},
      {"domain missing", R"({})", R"(validation failed: "domain" is required and cannot be empty)", false},
      {"domain empty", R"({"domain":""})", R"(validation failed: "domain" is required and cannot be empty)", false},
      {"query_type outside the list", R"({"domain":"a.com","query_type":"DNS"})",
       "validation failed: query_type must be one of: [auto whois rdap], got: dns", false},
      {"query_type empty", R"({"domain":"a.com","query_type":""})",
       R"(validation failed: "query_type" is required and cannot be empty)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrictMock<FakeWhoisClient> client;
    WhoisTool tool(client);
    auto r = tool.Handle(core::Context::background(), whoisCall(c.arguments));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.wantText);
    // The two kinds are recognised differently: the sentinel is matched as a particular error with
    // core::is, while a ValidationError is looked up by type with core::as, which gives null when
    // the error is not one.
    if (c.invalidInput) {
      EXPECT_TRUE(core::is(r.error(), args::errInvalidInput()));
    } else {
      EXPECT_NE(core::as<args::ValidationError>(r.error()), nullptr);
    }
    // Both kinds must end in the same cause, so whoever reads the cause need not tell them apart.
    EXPECT_EQ(response::CauseOf(r.error()), "bad_arguments");
  }
}

// The upstream record, field by field; absent fields print as "-".
std::string fields(const upstream::GetWhoisDetailsParams& p) {
  // Keeps absent apart from zero: an unset value prints as "-" and a stored 0 as "0". Without
  // that, an option given as false would look the same as one left out.
  const auto v = [](const upstream::OptInt& i) { return i ? std::to_string(*i) : std::string("-"); };
  // Each label after the domain has a space before it and an equals sign after it.
  // EachOptionHasItsField depends on both: searching for " ip=1" cannot hit ipWhois. The labels
  // are also spelled out in the expected texts of UpstreamRecord, so renaming one means changing
  // both tests.
  return p.DomainName + " rdap=" + v(p.QueryType) + " preferRefresh=" + v(p.PreferRefreshEvenIfIncomplete) +
         " _hardRefresh=" + v(p.ForceRefresh) + " da=" + v(p.IncludeDomainAvailability) +
         " ip=" + v(p.IncludeIPForDomainQueried) + " ipWhois=" + v(p.GetHostIPWhoisOnNoDomainData) +
         " checkProxyData=" + v(p.GetRegistrarProxyData) + " thinWhois=" + v(p.FetchWhoisFromRegistryOnly) +
         " ignoreRawTexts=" + v(p.RemoveRawText) + " registryRawText=" + v(p.ParseRegistryRawText) +
         " registrarRawText=" + v(p.ParseRegistrarRawText) + " _parse=" + v(p.Parse);
}

TEST(WhoisTool, UpstreamRecord) {
  struct Case {
    std::string_view name, arguments, want;
  };
  // query_type is matched without regard to letter case and becomes a number: auto is 0, rdap is 1
  // and whois is 2. Left out or null, it stays absent and does not turn into the schema default
  // auto. A null boolean is absent too, but an explicit false is sent as 0. An unknown member
  // causes no error, and _parse stays unset throughout.
  const Case cases[] = {
      {"domain only", R"({"domain":"example.com"})",
       "example.com rdap=- preferRefresh=- _hardRefresh=- da=- ip=- ipWhois=- checkProxyData=- thinWhois=- "
       "ignoreRawTexts=- registryRawText=- registrarRawText=- _parse=-"},
      {"auto, unknown member ignored", R"({"domain":"a.com","query_type":"auto","unknown_member":[1]})",
       "a.com rdap=0 preferRefresh=- _hardRefresh=- da=- ip=- ipWhois=- checkProxyData=- thinWhois=- "
       "ignoreRawTexts=- registryRawText=- registrarRawText=- _parse=-"},
      {"RDAP in capitals", R"({"domain":"a.com","query_type":"RDAP"})",
       "a.com rdap=1 preferRefresh=- _hardRefresh=- da=- ip=- ipWhois=- checkProxyData=- thinWhois=- "
       "ignoreRawTexts=- registryRawText=- registrarRawText=- _parse=-"},
      {"whois, null option", R"({"domain":"a.com","query_type":"Whois","force_refresh":null})",
       "a.com rdap=2 preferRefresh=- _hardRefresh=- da=- ip=- ipWhois=- checkProxyData=- thinWhois=- "
       "ignoreRawTexts=- registryRawText=- registrarRawText=- _parse=-"},
      {"null query_type stays absent", R"({"domain":"a.com","query_type":null})",
       "a.com rdap=- preferRefresh=- _hardRefresh=- da=- ip=- ipWhois=- checkProxyData=- thinWhois=- "
       "ignoreRawTexts=- registryRawText=- registrarRawText=- _parse=-"},
      {"false is sent as 0", R"({"domain":"a.com","force_refresh":false,"remove_raw_text":false})",
       "a.com rdap=- preferRefresh=- _hardRefresh=0 da=- ip=- ipWhois=- checkProxyData=- thinWhois=- "
       "ignoreRawTexts=0 registryRawText=- registrarRawText=- _parse=-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrictMock<FakeWhoisClient> client;
    upstream::GetWhoisDetailsParams got;
    // The third argument is copied into got when the call happens, so fields() may read it only
    // after Handle() has returned. An empty object is answer enough, since only the request is
    // examined.
    EXPECT_CALL(client, GetWhoisDetails(_, "", _))
        .WillOnce(DoAll(SaveArg<2>(&got), Return(upstream::JsonResult(json::object()))));
    WhoisTool tool(client);
    auto r = tool.Handle(core::Context::background(), whoisCall(c.arguments));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(fields(got), c.want);
  }
}

// Each boolean option reaches its own upstream field, and only that one.
TEST(WhoisTool, EachOptionHasItsField) {
  // The second column is the label that fields() prints. All ten boolean options of the schema are
  // listed; a new one needs a row here and a label there.
  const std::pair<std::string_view, std::string_view> options[] = {
      {"prefer_refresh_even_if_incomplete", "preferRefresh"},
      {"force_refresh", "_hardRefresh"},
      {"include_domain_availability", "da"},
      {"include_ip_for_domain_queried", "ip"},
      {"get_host_ip_whois_on_no_domain_data", "ipWhois"},
      {"get_registrar_proxy_data", "checkProxyData"},
      {"fetch_whois_from_registry_only", "thinWhois"},
      {"remove_raw_text", "ignoreRawTexts"},
      {"parse_registry_raw_text", "registryRawText"},
      {"parse_registrar_raw_text", "registrarRawText"},
  };
  for (const auto& [option, key] : options) {
    SCOPED_TRACE(option);
    StrictMock<FakeWhoisClient> client;
    upstream::GetWhoisDetailsParams got;
    EXPECT_CALL(client, GetWhoisDetails(_, "", _))
        .WillOnce(DoAll(SaveArg<2>(&got), Return(upstream::JsonResult(json::object()))));
    WhoisTool tool(client);
    // For force_refresh this gives {"domain":"a.com","force_refresh":true}. query_type is left out
    // so that rdap prints "-" and adds no "=1" of its own.
    const std::string arguments = R"({"domain":"a.com",")" + std::string(option) + R"(":true})";
    ASSERT_TRUE(tool.Handle(core::Context::background(), whoisCall(arguments)).ok());
    const std::string f = fields(got);
    EXPECT_NE(f.find(" " + std::string(key) + "=1"), std::string::npos) << f;
    // The first and the last "=1" share a position only if there is just one. With none at all
    // both searches return npos and also compare equal, so the check above is needed as well.
    EXPECT_EQ(f.find("=1"), f.rfind("=1")) << "more than one field set: " << f;
  }
}

TEST(WhoisTool, PassesTheCallersKey) {
  StrictMock<FakeWhoisClient> client;
  // The key is not a tool argument: WithToken attaches it to the context, and it has to arrive as
  // the second argument of the client call. With another key the call would not match and the test
  // would fail.
  EXPECT_CALL(client, GetWhoisDetails(_, "caller-key", _)).WillOnce(Return(upstream::JsonResult(json::object())));
  WhoisTool tool(client);
  const core::Context ctx = callctx::WithToken(core::Context::background(), "caller-key");
  EXPECT_TRUE(tool.Handle(ctx, whoisCall(R"({"domain":"a.com"})")).ok());
}

TEST(WhoisTool, UpstreamFailuresAreErrorResults) {
  struct Case {
    std::string_view name;
    core::Error err;
    std::string_view wantCause;
  };
  // Pairs each upstream error with the cause expected in the result's meta. The quota row is a
  // TooManyRequestsError marked Terminal with a month bucket, and the 503 row is reported by its
  // class of status, not by its exact number.
  const Case cases[] = {
      {"refused", core::Error::Of(upstream::UnauthorizedError{"Access restricted"}), "upstream_refused"},
      {"no key", upstream::errTokenRequired(), "missing_token"},
      {"monthly quota",
       core::Error::Of(upstream::TooManyRequestsError{.Message = "monthly limit",
                                                      .Bucket = "month",
                                                      .Terminal = true,
                                                      .SuggestedTool = "bulk_whois"}),
       "quota_exhausted"},
      {"server error", core::Error::Of(upstream::HTTPStatusError{503, "503 Service Unavailable"}), "upstream_5xx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrictMock<FakeWhoisClient> client;
    // Key and parameters are left open, because only the handling of the returned error matters
    // here.
    EXPECT_CALL(client, GetWhoisDetails(_, _, _)).WillOnce(Return(upstream::JsonResult(c.err)));
    WhoisTool tool(client);
    auto r = tool.Handle(core::Context::background(), whoisCall(R"({"domain":"a.com"})"));
    ASSERT_TRUE(r.ok()) << "upstream failures are results, not handler errors: " << r.error().text();
    EXPECT_TRUE(r->isError);
    // Stops the case before content[0] is read when the result has no content.
    ASSERT_EQ(r->content.size(), 1u);
    // Only the beginning is compared: the error's own text must directly follow the fixed words,
    // and whatever comes after it is left open.
    EXPECT_TRUE(r->content[0].text.starts_with("failed to get whois details: " + c.err.text()));
    EXPECT_EQ(r->meta.at("errorCause").as_string(), c.wantCause);
  }
}

TEST(WhoisTool, SuccessEnvelope) {
  StrictMock<FakeWhoisClient> client;
  // The outer member of the answer is named after the client's branding, so acme gives
  // acme_response.
  client.branding = "acme";
  // The record holds the characters <, & and > and has a second top-level member, to show that the
  // whole upstream object is wrapped and not just WhoisRecord.
  EXPECT_CALL(client, GetWhoisDetails(_, _, _))
      .WillOnce(Return(upstream::JsonResult(json::parse(
          R"({"WhoisRecord":{"registrarName":"<R&D>","registryData":{"estimatedDomainAgeInDays":9}},"a":1})")
                                                .as_object())));
  WhoisTool tool(client);
  auto r = tool.Handle(core::Context::background(), whoisCall(R"({"domain":"a.com"})"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->isError);
  // On success meta stays empty; the failure cases above find errorCause there.
  EXPECT_TRUE(r->meta.empty());
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content[0].text,
            R"({"acme_response":{"WhoisRecord":{"registrarName":"\u003cR\u0026D\u003e",)"
            R"("registryData":{"estimatedDomainAgeInDays":9}},"a":1}})");
}

}  // namespace
}  // namespace velloran::tools
