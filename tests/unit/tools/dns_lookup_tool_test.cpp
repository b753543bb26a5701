/*
 * Checks how DnsLookupTool turns its arguments into a GetDNSLookup request and how it reports a
 * record type that upstream refuses. Both tests share one fake expectation, which records the
 * request and then runs the real parameter validation. The first goes through the shared argument
 * runner, while the second calls Handle itself because it also inspects the error result and its
 * metadata.
 */
#include "tools/lookup/dns_lookup_tool.hpp"

#include "lookup_test_support.hpp"
#include "response/response.hpp"
#include "upstream/errors.hpp"

namespace velloran::tools {
namespace {

namespace json = boost::json;
using ::testing::_;
using ::testing::StrictMock;
using testing::ArgCase;
using testing::call;
using testing::kInvalidInput;
using velloran::testing::FakeWhoisClient;

// The fake answers like the upstream operation: a type outside its list
// fails before anything is sent.
void expectLookup(FakeWhoisClient& client, std::string& sent) {
  // The lambda spells out its return type because its two returns, an error and a JSON object,
  // have different types.
  EXPECT_CALL(client, GetDNSLookup(_, "", _))
      .WillOnce([&sent](auto&&, auto&&, const upstream::GetDNSLookupParams& p) -> upstream::JsonResult {
        // Recorded before validation, so a refused request still shows what the tool passed on.
        sent = p.DomainName + " type=" + p.Type;
        if (core::Error err = p.Validate()) return err;
        return json::object();
      });
}

TEST(DnsLookupTool, Arguments) {
  const std::string kRequired = R"(validation failed: "domain_name" is required and cannot be empty)";
  // Missing, empty and null query_type all fall back to A, and "all" is rewritten to "_all". Other
  // strings go out unchanged, including the space in "a, mx".
  const ArgCase cases[] = {
      {"missing query_type sends A", R"({"domain_name":"example.com"})", "", "example.com type=A"},
      {"empty query_type sends A", R"({"domain_name":"example.com","query_type":""})", "", "example.com type=A"},
      {"null query_type sends A", R"({"domain_name":"example.com","query_type":null})", "", "example.com type=A"},
      {"all becomes _all", R"({"domain_name":"example.com","query_type":"all"})", "", "example.com type=_all"},
      {"a list is sent as written", R"({"domain_name":"example.com","query_type":"a, mx"})", "",
       "example.com type=a, mx"},
      {"one type", R"({"domain_name":"example.com","query_type":"TXT"})", "", "example.com type=TXT"},
      {"domain_name missing", R"({"query_type":"A"})", kRequired},
      {"domain_name empty", R"({"domain_name":""})", kRequired},
      {"domain_name not a string", R"({"domain_name":["example.com"]})", kInvalidInput},
      {"query_type not a string", R"({"domain_name":"example.com","query_type":["A"]})", kInvalidInput},
      {"arguments not an object", R"("example.com")", kInvalidInput},
  };
  testing::runArgumentCases<DnsLookupTool>("dns_lookup", cases, expectLookup);
}

// A type the upstream operation does not know is refused before any request
// and answered as an argument problem: "ALL" is no alias of "all".
TEST(DnsLookupTool, UnknownRecordTypes) {
  struct Case {
    std::string_view queryType, wantSent, wantText;
  };
  // The message quotes the offending entry, not the whole list: "A,,MX" yields "" for the gap
  // between the commas, and "A, MXX" yields "MXX" without its leading space.
  const Case cases[] = {
      {"ALL", "ALL", R"(failed to get DNS lookup: invalid DNS record type: "ALL": allowed types: A, GPOS, NS,)"},
      {"All", "All", R"(failed to get DNS lookup: invalid DNS record type: "All": allowed types: A, GPOS, NS,)"},
      {"A,,MX", "A,,MX", R"(failed to get DNS lookup: invalid DNS record type: "": allowed types: A, GPOS, NS,)"},
      {"A, MXX", "A, MXX", R"(failed to get DNS lookup: invalid DNS record type: "MXX": allowed types: A, GPOS,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queryType);
    // A fresh mock per case means its single expected call is verified at the end of each pass.
    StrictMock<FakeWhoisClient> client;
    std::string sent;
    expectLookup(client, sent);
    DnsLookupTool tool(client);
    // The type is pasted in unescaped, so a case must not contain quotes or backslashes.
    const std::string arguments = R"({"domain_name":"example.com","query_type":")" + std::string(c.queryType) + "\"}";
    auto r = tool.Handle(core::Context::background(), call("dns_lookup", arguments));
    // Must stay an ASSERT, since the lines below dereference r.
    ASSERT_TRUE(r.ok()) << "an upstream refusal is a result: " << r.error().text();
    EXPECT_EQ(sent, "example.com type=" + std::string(c.wantSent));
    EXPECT_TRUE(r->isError);
    // Only the start and end of the list of allowed types are compared, so changes in its middle
    // do not break the test.
    EXPECT_TRUE(r->content.at(0).text.starts_with(c.wantText)) << r->content.at(0).text;
    EXPECT_TRUE(r->content.at(0).text.ends_with(", PX, DLV")) << r->content.at(0).text;
    EXPECT_EQ(r->meta.at("errorCause").as_string(), "bad_arguments");
  }
}

}  // namespace
}  // namespace velloran::tools
