/*
 * Checks how three IP tools validate their arguments and translate them into upstream parameters.
 * Each test gives a table to runArgumentCases together with a lambda that expects the tool's one
 * operation and prints what it received. Every case gets its own client and tool, so no state
 * passes from one to the next. The fake upstream answers with an empty object, which keeps these
 * tests about requests and refusals, not about answers.
 */
#include "tools/lookup/ip_tools.hpp"

#include "lookup_test_support.hpp"

namespace velloran::tools {
namespace {

namespace json = boost::json;
using ::testing::_;
using testing::ArgCase;
using testing::kInvalidInput;
using testing::opt;
using velloran::testing::FakeWhoisClient;

TEST(IpGeolocationTool, Arguments) {
  const std::string kOnlyOne =
      "validation failed: only one of ip_address, domain_name, or email_address can be provided";
  // Exclusivity is judged by presence, not by content: an empty ip_address beside a domain is
  // refused, while a null domain_name counts as absent. Giving none of the three is allowed and
  // sends three empty strings. A malformed address such as `999.1` passes unchanged, since the
  // tool does not check its form.
  const ArgCase cases[] = {
      {"no input locates the caller", R"({})", "", "ipAddress= domain= email= reverseIp=-"},
      {"no arguments at all", R"(null)", "", "ipAddress= domain= email= reverseIp=-"},
      {"an address", R"({"ip_address":"8.8.8.8"})", "", "ipAddress=8.8.8.8 domain= email= reverseIp=-"},
      {"a domain, reverse_ip true", R"({"domain_name":"example.com","reverse_ip":true})", "",
       "ipAddress= domain=example.com email= reverseIp=1"},
      {"an e-mail, reverse_ip false is sent", R"({"email_address":"a@example.com","reverse_ip":false})", "",
       "ipAddress= domain= email=a@example.com reverseIp=0"},
      {"a malformed address is the upstream's to refuse", R"({"ip_address":"999.1"})", "",
       "ipAddress=999.1 domain= email= reverseIp=-"},
      {"null does not count as given", R"({"ip_address":"8.8.8.8","domain_name":null})", "",
       "ipAddress=8.8.8.8 domain= email= reverseIp=-"},
      {"address and domain", R"({"ip_address":"8.8.8.8","domain_name":"example.com"})", kOnlyOne},
      {"an empty address still counts", R"({"ip_address":"","domain_name":"example.com"})", kOnlyOne},
      {"domain and e-mail", R"({"domain_name":"example.com","email_address":"a@example.com"})", kOnlyOne},
      {"all three", R"({"ip_address":"1.1.1.1","domain_name":"a.com","email_address":"a@a.com"})", kOnlyOne},
      {"reverse_ip as text", R"({"ip_address":"8.8.8.8","reverse_ip":"true"})", kInvalidInput},
      {"ip_address as a number", R"({"ip_address":8})", kInvalidInput},
  };
  testing::runArgumentCases<IpGeolocationTool>("ipgeolocation", cases, [](FakeWhoisClient& c, std::string& sent) {
    EXPECT_CALL(c, GetIPGeolocationDetails(_, "", _))
        .WillOnce([&sent](auto&&, auto&&, const upstream::GetIPGeolocationDetailsParams& p) {
          // The strings are printed raw and show as nothing when unset, whereas reverse_ip goes
          // through opt(), so that false (0) and not given (-) stay apart.
          sent = "ipAddress=" + p.IPAddress + " domain=" + p.DomainName + " email=" + p.EmailAddress +
                 " reverseIp=" + opt(p.ReverseIP);
          return upstream::JsonResult(json::object());
        });
  });
}

TEST(IpNetblocksTool, Arguments) {
  const std::string kOneOf = "validation failed: at least one of ip_address, organizations, or asn must be provided";
  const std::string kLimit = "validation failed: limit must be between 1 and 1000";
  const std::string kMask = "validation failed: netmask_value must be between 0 and 128";
  // The order of the checks is part of what is tested, as one message is reported per call: search
  // inputs first, then limit, then netmask_value. So limit 0 with netmask -1 reports the missing
  // search input when there is none, and the limit once an asn is given. Both ranges include their
  // ends, 1 and 1000 for the limit, 0 and 128 for the netmask; the upper netmask bound does not
  // shrink for an IPv4 address. A from_needle alone does not count as a search input.
  const ArgCase cases[] = {
      {"an address; no limit leaves the page size upstream", R"({"ip_address":"8.8.8.8"})", "",
       "ip=8.8.8.8 org= asn= mask=- limit=- from="},
      {"all six together", R"({"ip_address":"8.8.8.8","organizations":"Google, Level3","asn":"AS15169",)"
       R"("netmask_value":24,"limit":1000,"from_needle":"8.8.8.0 - 8.8.8.255"})", "",
       "ip=8.8.8.8 org=Google, Level3 asn=AS15169 mask=24 limit=1000 from=8.8.8.0 - 8.8.8.255"},
      {"an empty organisation counts as given", R"({"organizations":""})", "", "ip= org= asn= mask=- limit=- from="},
      {"limit 1", R"({"asn":"15169","limit":1})", "", "ip= org= asn=15169 mask=- limit=1 from="},
      {"netmask 0 and 128, also with an IPv4 address", R"({"ip_address":"8.8.8.8","netmask_value":128})", "",
       "ip=8.8.8.8 org= asn= mask=128 limit=- from="},
      {"netmask 0", R"({"asn":"1","netmask_value":0})", "", "ip= org= asn=1 mask=0 limit=- from="},
      {"nothing to search", R"({})", kOneOf},
      {"only a needle", R"({"from_needle":"8.8.8.0 - 8.8.8.255"})", kOneOf},
      {"limit 0", R"({"asn":"1","limit":0})", kLimit},
      {"limit 1001", R"({"asn":"1","limit":1001})", kLimit},
      {"netmask 129", R"({"asn":"1","netmask_value":129})", kMask},
      {"netmask -1", R"({"asn":"1","netmask_value":-1})", kMask},
      {"the search inputs are checked first", R"({"limit":0,"netmask_value":-1})", kOneOf},
      {"limit before netmask", R"({"asn":"1","limit":0,"netmask_value":-1})", kLimit},
      {"limit with a fraction", R"({"asn":"1","limit":10.5})", kInvalidInput},
      {"limit as text", R"({"asn":"1","limit":"10"})", kInvalidInput},
      {"asn as a number", R"({"asn":15169})", kInvalidInput},
  };
  testing::runArgumentCases<IpNetblocksTool>("ip_netblocks", cases, [](FakeWhoisClient& c, std::string& sent) {
    EXPECT_CALL(c, GetIPNetblocksDetails(_, "", _))
        .WillOnce([&sent](auto&&, auto&&, const upstream::GetIPNetblocksDetailsParams& p) {
          // Limit and netmask use opt() because 0 is a valid netmask and must not look like an
          // absent one: `mask=0` against `mask=-`.
          sent = "ip=" + p.IPAddress + " org=" + p.Organizations + " asn=" + p.ASN + " mask=" + opt(p.NetmaskValue) +
                 " limit=" + opt(p.Limit) + " from=" + p.FromNeedle;
          return upstream::JsonResult(json::object());
        });
  });
}

TEST(VpnProxyDetectionTool, Arguments) {
  const std::string kRequired = R"(validation failed: "ip_address" is required and cannot be empty)";
  const ArgCase cases[] = {
      {"an address", R"({"ip_address":"185.220.101.1"})", "", "185.220.101.1"},
      {"sent unchanged, reserved or not", R"({"ip_address":" 10.0.0.1"})", "", " 10.0.0.1"},
      {"missing", R"({})", kRequired},
      {"empty", R"({"ip_address":""})", kRequired},
      {"a list", R"({"ip_address":["1.1.1.1","8.8.8.8"]})", kInvalidInput},
  };
  testing::runArgumentCases<VpnProxyDetectionTool>(
      "vpn_proxy_detection", cases, [](FakeWhoisClient& c, std::string& sent) {
        EXPECT_CALL(c, GetVPNProxyDetection(_, "", _))
            .WillOnce([&sent](auto&&, auto&&, const upstream::GetVPNProxyDetectionParams& p) {
              // With a single parameter to compare, the address itself serves as the printed
              // record, without a label.
              sent = p.IPAddress;
              return upstream::JsonResult(json::object());
            });
      });
}

}  // namespace
}  // namespace velloran::tools
