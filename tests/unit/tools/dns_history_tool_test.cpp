/*
 * Checks the schema that DnsHistoryTool publishes and the requests it sends, using a fake Whois
 * client instead of the network. One test compares the definition with literal JSON. The other
 * hands a table of argument objects to a shared runner, along with a callback that makes the fake
 * flatten the received GetDNSHistory parameters into one string for comparison.
 */
#include "tools/research/dns_history_tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "lookup_test_support.hpp"

namespace velloran::tools {
namespace {

namespace json = boost::json;
using ::testing::_;
using testing::ArgCase;
using testing::kInvalidInput;
using velloran::testing::FakeWhoisClient;

TEST(DnsHistoryTool, Definition) {
  ::testing::StrictMock<FakeWhoisClient> client;
  // The strict mock has no expectations here, so any upstream call made while building the tool or
  // reading its definition fails the test.
  const DnsHistoryTool tool(client);
  const mcp::ToolDefinition& def = tool.definition();
  testing::expectLookupDefinition(def, "dns_history", "DNS History", "Look up historical DNS records",
                                  "(use `reverse_ip`).");
  // Array equality depends on order. Neither domain_name nor ip_address is listed, because which
  // one is needed depends on search_type.
  EXPECT_EQ(def.inputSchema.at("required"), json::parse(R"(["search_type","record_type","limit"])"));
  const json::object& props = def.inputSchema.at("properties").as_object();
  EXPECT_EQ(props.at("record_type").at("enum"), json::parse(R"(["a","A","aaaa","AAAA"])"));
  // The two raw literals join inside the description value, so the space before the break is part
  // of the expected text.
  EXPECT_EQ(props.at("limit"), json::parse(R"({"type":"number","description":"Maximum records to return. )"
                                           R"(Range: 1-1000. Recommended: 50.","minimum":1,"maximum":1000})"));
  EXPECT_EQ(props.at("domain_name").at("description"),
            "Required if \"forward\" search type. Domain name to search.");
}

TEST(DnsHistoryTool, Arguments) {
  const std::string prefix = "validation failed: ";
  // An empty third field marks a call that must go through, and the fourth is then the expected
  // request. The "mx" row also lacks a limit, so it shows that record_type is reported first.
  // "Forward" passes the list check that stops "sideways" and then needs a domain_name, so case is
  // ignored there.
  const ArgCase cases[] = {
      {"search_type missing", R"({"record_type":"a","domain_name":"a.com","limit":5})",
       prefix + R"("search_type" is required and cannot be empty)"},
      {"search_type outside the list", R"({"search_type":"sideways","record_type":"a","limit":5})",
       prefix + "search_type must be one of: [forward reverse], got: sideways"},
      {"record_type outside the list", R"({"search_type":"forward","record_type":"mx","domain_name":"a.com"})",
       prefix + "record_type must be one of: [a A aaaa AAAA], got: mx"},
      {"forward without domain_name", R"({"search_type":"forward","record_type":"a","limit":5})",
       prefix + R"(domain_name is required when search_type is "forward")"},
      {"forward with an empty domain_name", R"({"search_type":"forward","record_type":"a","domain_name":"","limit":5})",
       prefix + R"(domain_name is required when search_type is "forward")"},
      {"Forward in capitals needs one too", R"({"search_type":"Forward","record_type":"a","limit":5})",
       prefix + R"(domain_name is required when search_type is "forward")"},
      {"reverse without ip_address", R"({"search_type":"reverse","record_type":"a","domain_name":"a.com","limit":5})",
       prefix + R"(ip_address is required when search_type is "reverse")"},
      {"limit missing", R"({"search_type":"forward","record_type":"a","domain_name":"a.com"})",
       prefix + R"("limit" is required and cannot be empty)"},
      {"limit above 1000", R"({"search_type":"forward","record_type":"a","domain_name":"a.com","limit":1001})",
       prefix + "limit must be between 1 and 1000, got: 1001"},
      {"limit as text", R"({"search_type":"forward","record_type":"a","domain_name":"a.com","limit":"5"})",
       kInvalidInput},
      {"forward", R"({"search_type":"forward","record_type":"AAAA","domain_name":"a.com","limit":50})", "",
       "type=AAAA search=forward domain=a.com ip= limit=50"},
      {"reverse sends a domain given too", R"({"search_type":"reverse","record_type":"a","domain_name":"a.com",)"
       R"("ip_address":"192.0.2.1","limit":1})",
       "", "type=a search=reverse domain=a.com ip=192.0.2.1 limit=1"},
  };
  testing::runArgumentCases<DnsHistoryTool>("dns_history", cases, [](FakeWhoisClient& c, std::string& sent) {
    // Exactly one call is allowed, and its second argument must be empty. An absent address shows
    // up as a bare "ip=".
    EXPECT_CALL(c, GetDNSHistory(_, "", _)).WillOnce([&sent](auto, auto, const upstream::GetDNSHistoryParams& p) {
      sent = "type=" + p.RecordType + " search=" + p.SearchType + " domain=" + p.DomainName + " ip=" + p.IPAddress +
             " limit=" + std::to_string(p.Limit);
      return upstream::JsonResult(json::object());
    });
  });
}

}  // namespace
}  // namespace velloran::tools
