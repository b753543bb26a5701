/*
 * Checks how the tool's JSON arguments become upstream request parameters, by running a table of
 * calls against a fake client and comparing either the error text or a one-line summary of what
 * was sent.
 */
#include "tools/lookup/ssl_certificates_tool.hpp"

#include "lookup_test_support.hpp"

namespace velloran::tools {
namespace {

namespace json = boost::json;
using ::testing::_;
using testing::ArgCase;
using testing::kInvalidInput;
using testing::opt;
using velloran::testing::FakeWhoisClient;

TEST(SslCertificatesTool, Arguments) {
  const std::string kRequired = R"(validation failed: "domain" is required and cannot be empty)";
  // Columns are case name, arguments, expected error and expected request; a rejected row leaves
  // the last one out.
  const ArgCase cases[] = {
      {"domain only", R"({"domain":"example.com"})", "", "example.com withChain=- hardRefresh=-"},
      {"include_chain false is sent, use_fresh_data absent is not", R"({"domain":"example.com","include_chain":false})",
       "", "example.com withChain=0 hardRefresh=-"},
      {"both true", R"({"domain":"example.com","include_chain":true,"use_fresh_data":true})", "",
       "example.com withChain=1 hardRefresh=1"},
      {"use_fresh_data false", R"({"domain":"example.com","use_fresh_data":false})", "",
       "example.com withChain=- hardRefresh=0"},
      {"missing", R"({"include_chain":true})", kRequired},
      {"empty", R"({"domain":""})", kRequired},
      {"include_chain as text", R"({"domain":"example.com","include_chain":"yes"})", kInvalidInput},
  };
  testing::runArgumentCases<SslCertificatesTool>("ssl_certificates", cases, [](FakeWhoisClient& c, std::string& sent) {
    EXPECT_CALL(c, GetSSLCertificates(_, "", _))
        .WillOnce([&sent](auto&&, auto&&, const upstream::GetSSLCertificatesParams& p) {
          // opt writes "-" for an unset flag and 0 or 1 for a set one, so an explicit false stays
          // distinct from an absent argument.
          sent = p.DomainName + " withChain=" + opt(p.WithChain) + " hardRefresh=" + opt(p.HardRefresh);
          return upstream::JsonResult(json::object());
        });
  });
}

}  // namespace
}  // namespace velloran::tools
