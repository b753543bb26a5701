/*
 * Pins down how a sample tool call is derived from a JSON schema and how the name of a string
 * property picks its sample value. One table parses a schema, passes it with a tool name to
 * exampleCall and compares the complete text; the other feeds bare property names to
 * exampleString. The two meet in properties such as `domain`, whose value in the built call is the
 * one its name suggests.
 */
#include "registry/argument_errors.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace velloran::registry {
namespace {

// A property enters the call when `required` lists it, so the first case leaves out `query_type`.
// With nothing required, `domain_name` still goes in but `asn` does not, which leaves `{}`. An
// enum gives its first value: `mode` becomes "purchase".
TEST(ExampleCall, BuiltFromTheSchema) {
  const struct {
    const char* name;
    const char* tool;
    const char* schema;
    const char* want;
  } cases[] = {
      {"required only", "whois",
       R"({"type":"object","properties":{"domain":{"type":"string"},"query_type":{"type":"string","enum":["whois","rdap"]}},"required":["domain"]})",
       R"({"name":"whois","arguments":{"domain":"example.com"}})"},
      {"enum, integer, boolean, sorted", "t",
       R"({"type":"object","properties":{"mode":{"type":"string","enum":["purchase","preview"]},"limit":{"type":"integer"},"fresh":{"type":"boolean"},"score":{"type":"number"}},"required":["mode","limit","fresh","score"]})",
       R"({"name":"t","arguments":{"fresh":false,"limit":1,"mode":"purchase","score":1}})"},
      {"list of e-mails", "bulk_email_verification",
       R"({"type":"object","properties":{"emails":{"type":"array","items":{"type":"string"}}},"required":["emails"]})",
       R"({"name":"bulk_email_verification","arguments":{"emails":["user@example.com"]}})"},
      {"extra name", "dns_history",
       R"({"type":"object","properties":{"domain_name":{"type":"string"},"record_type":{"type":"string"}}})",
       R"({"name":"dns_history","arguments":{"domain_name":"example.com"}})"},
      {"extra name without property", "ip_netblocks", R"({"type":"object","properties":{"asn":{"type":"string"}}})",
       R"({"name":"ip_netblocks","arguments":{}})"},
      {"nested object and item-less array", "t",
       R"({"type":"object","properties":{"filter":{"type":"object","properties":{"ip":{"type":"string"}},"required":["ip"]},"urls":{"type":"array"}},"required":["filter","urls"]})",
       R"({"name":"t","arguments":{"filter":{"ip":"8.8.8.8"},"urls":["https://example.com"]}})"},
      {"escaping", "t", R"({"type":"object","properties":{"q":{"enum":["<a&b>"]}},"required":["q"]})",
       R"({"name":"t","arguments":{"q":"\u003ca\u0026b\u003e"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto call = exampleCall(c.tool, boost::json::parse(c.schema));
    ASSERT_TRUE(call);
    // Text is compared, not parsed JSON, so the sorted keys and the escapes for `<`, `&` and `>`
    // count too.
    EXPECT_EQ(*call, c.want);
  }
  // A schema that is no object yields an empty result, not an exception.
  EXPECT_FALSE(exampleCall("t", boost::json::parse("[1]")));
}

// Where two words of a name match, the e-mail one wins: `email_domain` gives an address, not a
// domain.
TEST(ExampleString, ByNameWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"emails", "user@example.com"}, {"website_url", "https://example.com"}, {"ip_address", "8.8.8.8"},
      {"ipv4", "8.8.8.8"},            {"mx_server", "mail.example.com"},       {"ns_name", "ns1.example.com"},
      {"domain_name", "example.com"}, {"hostname", "example.com"},             {"query", "example"},
      {"email_domain", "user@example.com"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(exampleString(name), want) << name;
}

}  // namespace
}  // namespace velloran::registry
