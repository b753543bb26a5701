// The server instructions: the fixed guide and its closing sentence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registry/instructions.hpp"

namespace velloran::registry {
namespace {

using ::testing::HasSubstr;

// Checks the guide by its opening, a choice of sentences and its layout rather than word for word,
// so other passages can be reworded without touching this test.
TEST(Instructions, BaseText) {
  const std::string base(baseInstructions());
  EXPECT_TRUE(base.starts_with(
      "These tools look up Velloran API data on domains, DNS, IP addresses, email addresses and threats.\n\n"
      "Choosing a tool:\n"));
  for (const char* sentence : {
           "Pass `preview_mode: false` to get the records.",
           "\n\nCredits: ",
           "\n`bulk_job_status`, `bulk_job_results` and `account_balance` use no credits.\n\n",
           "(for example \"REDACTED FOR PRIVACY\")",
           "`_meta.untrusted` set to true",
           "\n\nWhen a call fails, `_meta.errorCause` in its result says why, and the error text says the same in "
           "words:\n- `quota_exhausted`: ",
           "\n- `upstream_refused`: ",
           "`vpn_proxy_detection` for `bulk_vpn_proxy_detection`",
           "\n- `rate_limited`: wait `_meta.retryAfterSeconds` seconds (30 if it is 0), then retry once.",
       }) {
    EXPECT_THAT(base, HasSubstr(sentence));
  }
  // Blank lines separate the blocks, so the count starts at 1 and grows by one per separator: six
  // blocks mean five `\n\n`. Going on at p + 2 steps past the separator just found, so it is not
  // counted again.
  std::size_t blocks = 1;
  for (std::size_t p = base.find("\n\n"); p != std::string::npos; p = base.find("\n\n", p + 2)) ++blocks;
  EXPECT_EQ(blocks, 6u);
  // instructionsFor puts "\n\n" and the closing sentence straight after this text; a trailing
  // newline here would widen that gap.
  EXPECT_NE(base.back(), '\n');

  // One line per product, in order, each naming its tools.
  const char* products[] = {"Domain Insight Bundle", "Registry Lookup API", "Name Record API",
                            "Address Location API", "Address Range API", "Mailbox Check API",
                            "Certificate Chain API", "Threat Signal API", "Web Page Capture API",
                            "Anonymizer Detection API", "Site Topic API", "Domain Trust API"};
  std::size_t at = 0;
  for (const char* p : products) {
    SCOPED_TRACE(p);
    // The search starts where the previous product was found, so a product listed too early is
    // missed and the order is checked together with the presence.
    const std::size_t found = base.find(std::string("\n- ") + p, at);
    // Ends the test here, because npos as the next start would make the later searches fail as
    // well and hide which product was missing.
    ASSERT_NE(found, std::string::npos);
    at = found;
  }
}

// The closing sentence names the shorter side. With two disabled and two enabled the tie goes to
// the disabled list; with 20 disabled and 15 enabled the enabled ones are named instead. Names are
// sorted whatever the input order, so {"b", "a"} is written as `a`, `b`.
TEST(Instructions, ClosingSentence) {
  const std::vector<std::string> all35 = {
      "whois", "categorization", "email_verification", "reverse_ip", "reverse_mx", "reverse_ns", "reverse_dns",
      "reverse_whois", "reverse_whois_advanced", "registrant_alert", "brand_alert", "disposable_email_check",
      "whois_history", "ssl_certificates", "subdomain_lookup", "domain_and_subdomain_discovery", "dns_lookup",
      "dns_history", "ipgeolocation", "ip_netblocks", "threat_intelligence", "domain_info", "typosquatting",
      "domain_reputation", "website_screenshot", "vpn_proxy_detection", "bulk_whois", "bulk_dns_lookup",
      "bulk_subdomain_lookup", "bulk_ip_geolocation", "bulk_email_verification", "bulk_vpn_proxy_detection",
      "bulk_job_status", "bulk_job_results", "account_balance"};
  // Cutting the 35 names at 20 makes the disabled part the longer one, which is what switches the
  // sentence to the enabled tools.
  const std::vector<std::string> first20(all35.begin(), all35.begin() + 20);
  const std::vector<std::string> last15(all35.begin() + 20, all35.end());

  struct Case {
    const char* name;
    std::vector<std::string> disabled, enabled;
    std::string closing;  // "" for none
  };
  const Case cases[] = {
      {"nothing disabled", {}, all35, ""},
      {"two disabled", {"whois", "ipgeolocation"}, {"dns_lookup", "bulk_whois", "account_balance"},
       "This server has these tools turned off, so ignore them above: `ipgeolocation`, `whois`."},
      {"as many disabled as enabled", {"b", "a"}, {"d", "c"},
       "This server has these tools turned off, so ignore them above: `a`, `b`."},
      {"20 of 35 disabled", first20, last15,
       "Of the tools named above, this server has only these turned on: `account_balance`, `bulk_dns_lookup`, "
       "`bulk_email_verification`, `bulk_ip_geolocation`, `bulk_job_results`, `bulk_job_status`, "
       "`bulk_subdomain_lookup`, `bulk_vpn_proxy_detection`, `bulk_whois`, `domain_info`, `domain_reputation`, "
       "`threat_intelligence`, `typosquatting`, `vpn_proxy_detection`, `website_screenshot`."},
      {"everything disabled", all35, {}, "This server has every tool named above turned off."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With nothing disabled the result must equal the bare guide, without a dangling separator.
    const std::string want = c.closing.empty() ? std::string(baseInstructions())
                                               : std::string(baseInstructions()) + "\n\n" + c.closing;
    EXPECT_EQ(instructionsFor(c.disabled, c.enabled), want);
  }
}

}  // namespace
}  // namespace velloran::registry
