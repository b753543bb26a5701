/*
 * Checks how a service name and a base URL become a request URL, what the service table reports,
 * how identity strings are formed and how environment settings reach a Client; no API operation is
 * called. The free buildServiceURL receives the API domain as an argument, while
 * Client::buildServiceURL works from its ClientOptions, so the last test follows one setting from
 * the environment to a finished URL. That test changes process-wide variables and unsets them
 * again once they have been read.
 */
#include <gtest/gtest.h>

#include "app/settings.hpp"
#include "upstream/client.hpp"
#include "upstream/errors.hpp"
#include "upstream/services.hpp"

namespace velloran::upstream {
namespace {

TEST(BuildServiceURL, HostsAndPaths) {
  // A base on the API domain, bare or with www, sends the service to its own subdomain; other
  // hosts are kept as they are. Either way the path is replaced and the query survives: reverse_ip
  // with base path /some/path?keep=1 on staging.example:8443 ends at
  // reverse-ip.staging.example:8443/api/v1?keep=1.
  struct Case {
    const char* service;
    const char* base;
    const char* domain;
    const char* want;
  };
  const Case cases[] = {
      {"whois_history", "https://www.velloranapi.com", "velloranapi.com",
       "https://whois-history.velloranapi.com/api/v1"},
      {"whois", "https://www.velloranapi.com/", "velloranapi.com",
       "https://www.velloranapi.com/whoisserver/WhoisService"},
      {"dns_lookup", "https://velloranapi.com?x=1", "velloranapi.com",
       "https://www.velloranapi.com/whoisserver/DNSService?x=1"},
      {"reverse_ip", "https://staging.example:8443/some/path?keep=1", "staging.example:8443",
       "https://reverse-ip.staging.example:8443/api/v1?keep=1"},
      // Other hosts keep every service on that host.
      {"reverse_ip", "http://127.0.0.1:9000/prefix/ignored", "velloranapi.com",
       "http://127.0.0.1:9000/api/v1"},
      {"typosquatting_enriched", "https://proxy.internal", "velloranapi.com",
       "https://proxy.internal/api/v1/checkDomainEnriched"},
      // The default host with an explicit port is another host.
      {"reverse_ip", "https://www.velloranapi.com:443", "velloranapi.com",
       "https://www.velloranapi.com:443/api/v1"},
      // A name that begins with a dotted address is that name, all of it.
      {"whois", "https://10.0.0.5.sslip.io", "velloranapi.com",
       "https://10.0.0.5.sslip.io/whoisserver/WhoisService"},
      {"reverse_ip", "http://127.0.0.1.nip.io:8089/x?k=1", "velloranapi.com",
       "http://127.0.0.1.nip.io:8089/api/v1?k=1"},
      // Host names compare without regard to case.
      {"whois_history", "https://WWW.VelloranAPI.com", "velloranapi.com",
       "https://whois-history.velloranapi.com/api/v1"},
      // The stand-in: the API domain carries the port.
      {"account_balance", "http://sim.localhost:4100", "sim.localhost:4100",
       "http://user.sim.localhost:4100/user-service/account-balance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.base);
    auto url = buildServiceURL(c.service, c.base, c.domain);
    // The URL is dereferenced next, so a failed build has to end the test here.
    ASSERT_TRUE(url.ok()) << url.error().text();
    EXPECT_EQ(*url, c.want);
  }
}

TEST(BuildServiceURL, Failures) {
  auto unknown = buildServiceURL("nope", "https://www.velloranapi.com", "velloranapi.com");
  EXPECT_EQ(unknown.error().text(), "unknown service: nope");

  auto bad = buildServiceURL("whois", "http://exa mple.com", "velloranapi.com");
  ASSERT_FALSE(bad.ok());
  // The text gains an "invalid base URL" prefix, yet the URLError underneath must stay reachable
  // by type, with the base exactly as it was given.
  const auto* u = core::as<URLError>(bad.error());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Op, "parse");
  EXPECT_EQ(u->URL, "http://exa mple.com");
  EXPECT_EQ(bad.error().text(),
            R"(invalid base URL: parse "http://exa mple.com": invalid character " " in host name)");

  // Ports are 16-bit, so 70000 exceeds the maximum of 65535 and is reported as a parse failure
  // too.
  auto port = buildServiceURL("whois", "https://10.0.0.5:70000", "velloranapi.com");
  ASSERT_FALSE(port.ok());
  EXPECT_NE(core::as<URLError>(port.error()), nullptr);
  EXPECT_EQ(port.error().text(),
            R"(invalid base URL: parse "https://10.0.0.5:70000": invalid port ":70000" after host: above 65535)");
}

TEST(ServiceTable, RetriesAndAlternatives) {
  for (const char* once : {"bulk_whois_create", "bulk_email_verification_create", "vpn_proxy_detection_batch"}) {
    SCOPED_TRACE(once);
    // Guards the dereference on the next line, since findService can return null.
    ASSERT_NE(findService(once), nullptr);
    EXPECT_TRUE(findService(once)->NonIdempotent);
  }
  EXPECT_FALSE(findService("bulk_whois_records")->NonIdempotent);
  EXPECT_EQ(bulkAlternative("whois"), "bulk_whois");
  EXPECT_EQ(bulkAlternative("subdomains"), "bulk_subdomain_lookup");
  // A service with no bulk counterpart yields an empty string, not an error.
  EXPECT_EQ(bulkAlternative("whois_history"), "");
}

TEST(UserAgent, VersionAndChannel) {
  EXPECT_EQ(userAgentFor("1.16.1", "binary"), "mcp-velloranapi/1.16.1 (actor=mcp; channel=binary)");
  // An empty channel drops the whole "; channel=" part, separator included.
  EXPECT_EQ(userAgentFor("1.16.1", ""), "mcp-velloranapi/1.16.1 (actor=mcp)");
  // Twelve hex digits are 48 bits of the digest, enough to tell keys apart without showing one.
  EXPECT_EQ(upstreamRateKey("abc"), "ba7816bf8f01");  // SHA-256("abc") starts ba7816bf8f01
}

}  // namespace
}  // namespace velloran::upstream

namespace velloran::upstream {
namespace {

TEST(ClientOptions, ReadFromTheEnvironmentTrimmed) {
  ::setenv("VELLORANAPI_API_DOMAIN", "  sim.localhost:4100 ", 1);
  ::setenv("VELLORANAPI_HTTP_DEBUG", " - ", 1);
  const ClientOptions o = app::resolveClientOptions(app::processEnvironment());
  ::unsetenv("VELLORANAPI_API_DOMAIN");
  ::unsetenv("VELLORANAPI_HTTP_DEBUG");
  // Checked after unsetenv, so the options must hold their own values.
  EXPECT_EQ(o.apiDomain, "sim.localhost:4100");
  EXPECT_EQ(o.httpDebug, "-");
  // A second resolve sees the variable gone, so the earlier value must not be cached.
  EXPECT_EQ(app::resolveClientOptions(app::processEnvironment()).apiDomain, "");

  // The config's base URL is empty, which selects the default host.
  const Client client({"k", "", {}, "", 0, 0}, "1.16.1", "", o);
  // The default web host is also moved under the overriding domain.
  EXPECT_EQ(*client.buildServiceURL("whois_history"), "https://whois-history.sim.localhost:4100/api/v1");
}

}  // namespace
}  // namespace velloran::upstream
