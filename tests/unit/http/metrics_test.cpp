// The metrics page: labels, families, ordering and number formats.
#include <gtest/gtest.h>

#include "http/metrics.hpp"
#include "support.hpp"

namespace velloran::http {
namespace {

using testing::exchange;

// Request paths are folded into a small fixed set of labels, since every new label value makes a
// new time series. Unknown paths count as "/", and so does "/mcp/", which the route table
// redirects like one. Other paths under /oauth/ share "/oauth/other".
TEST(Classify, PathsAndMethods) {
  const std::pair<const char*, const char*> paths[] = {
      {"/", "/"},
      {"/mcp", "/mcp"},
      {"/mcp/", "/"},
      {"/metrics", "/metrics"},
      {"/favicon.ico", "/favicon.ico"},
      {"/oauth/token", "/oauth/token"},
      {"/oauth/revoke", "/oauth/other"},
      {"/.well-known/oauth-authorization-server/mcp", "/.well-known/oauth"},
      {"/.well-known/openid-configuration", "/.well-known/oauth"},
      {"/mcp/.well-known/openid-configuration", "/.well-known/oauth"},
      {"/.well-known/mcp/server-card.json", "/.well-known/mcp/server-card.json"},
      {"/.well-known/openai-apps-challenge", "/.well-known/openai-apps-challenge"},
      {"/wp-admin", "/"},
  };
  for (const auto& [in, want] : paths) EXPECT_EQ(classifyPath(in), want) << in;
  // Methods are matched without regard to case and reported in upper case. PATCH and invented
  // names share the label "other".
  const std::pair<const char*, const char*> methods[] = {
      {"GET", "GET"}, {"post", "POST"}, {"OPTIONS", "OPTIONS"}, {"PATCH", "other"}, {"BREW", "other"}};
  for (const auto& [in, want] : methods) EXPECT_EQ(classifyMethod(in), want) << in;
}

// Large and tiny numbers use an exponent of at least two digits, and others stay plain. In a label
// value the quote, the backslash and the newline are each written with a backslash, because a raw
// one would break the line format.
TEST(Metrics, FormatsAndEscapes) {
  EXPECT_EQ(formatPromFloat(1234567.5), "1.2345675e+06");
  EXPECT_EQ(formatPromFloat(0.25), "0.25");
  EXPECT_EQ(formatPromFloat(1e-05), "1e-05");
  EXPECT_EQ(escapeLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

TEST(Metrics, ScrapeBeforeAndAfter) {
  core::FakeClock clock(core::WallTime(std::chrono::seconds(1000)));
  toolmetrics::Recorder tools;
  toolmetrics::NoticeRecorder notices;
  toolmetrics::FamilyRecorder inits, auths;
  Metrics m({.version = "",
             .revision = "0123456789ab",
             .modified = true,
             .start = clock.now(),
             .clock = &clock,
             .tools = &tools,
             .notices = &notices,
             .initializes = &inits,
             .authorizations = &auths});
  // Stands in for the route table: the metrics page for its own path, 204 for OPTIONS and 307 for
  // the rest. These codes are the ones expected in the counters below.
  Handler root = m.middleware([&m](Exchange& ex) {
    if (ex.path() == "/metrics") return m.handler()(ex);
    ex.res.result(ex.req.method() == verb::options ? status::no_content : status::temporary_redirect);
  });
  const auto serve = [&root](verb v, std::string target) {
    Exchange ex = exchange(v, std::move(target));
    root(ex);
    runFinishers(ex);
    return ex;
  };

  // The start time was read from this clock before the step, so the uptime is exactly the step:
  // 1234567500 ms are 1234567.5 s, printed as 1.2345675e+06.
  clock.advance(std::chrono::milliseconds(1234567500));
  const Exchange first = serve(verb::get, "/metrics");
  EXPECT_EQ(first.res.result(), status::ok);
  EXPECT_EQ(std::string(first.res[field::content_type]), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = first.res.body();
  EXPECT_EQ(text.find("velloranapi_mcp_http_requests_total{"), std::string::npos) << "the scrape counts after it renders";
  int helps = 0;
  // Every family prints its HELP line even before it has a sample, so the count is fixed.
  // Searching on from p + 1 keeps the loop from finding the same match again.
  for (std::size_t p = text.find("# HELP "); p != std::string::npos; p = text.find("# HELP ", p + 1)) ++helps;
  EXPECT_EQ(helps, 10);
  EXPECT_NE(text.find("# TYPE velloranapi_mcp_http_request_duration_seconds summary\n"), std::string::npos);
  // An empty version is shown as "unknown".
  EXPECT_NE(text.find("velloranapi_mcp_build_info{version=\"unknown\",revision=\"0123456789ab\",modified=\"true\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nvelloranapi_mcp_uptime_seconds 1.2345675e+06\n"), std::string::npos) << text;

  // One RecordError feeds two families: the calls with outcome "error" and the errors by cause.
  // The quote in the name tests the escaping, and it sorts before "whois" because a quote precedes
  // the letter i.
  tools.RecordError("who\"is", "rate_limited");
  tools.Record("whois", false);
  inits.Record("claude");
  serve(verb::patch, "/anything");
  serve(verb::options, "/mcp");
  const std::string second = serve(verb::get, "/metrics").res.body();
  // Entries of several lines also check that the samples stand next to each other in sorted order.
  // The /metrics count is 1 because the second scrape has not yet counted itself. In the last
  // entry the next family follows at once, so a family without samples prints just its two heading
  // lines.
  const char* want[] = {
      "velloranapi_mcp_http_requests_total{path=\"/\",method=\"other\",code=\"307\"} 1\n"
      "velloranapi_mcp_http_requests_total{path=\"/mcp\",method=\"OPTIONS\",code=\"204\"} 1\n"
      "velloranapi_mcp_http_requests_total{path=\"/metrics\",method=\"GET\",code=\"200\"} 1\n",
      "velloranapi_mcp_http_request_duration_seconds_count{path=\"/\",method=\"other\"} 1\n"
      "velloranapi_mcp_http_request_duration_seconds_count{path=\"/mcp\",method=\"OPTIONS\"} 1\n",
      "velloranapi_mcp_tool_calls_total{tool=\"who\\\"is\",outcome=\"error\"} 1\n"
      "velloranapi_mcp_tool_calls_total{tool=\"whois\",outcome=\"success\"} 1\n",
      "velloranapi_mcp_tool_errors_total{tool=\"who\\\"is\",cause=\"rate_limited\"} 1\n",
      "velloranapi_mcp_client_initializes_total{family=\"claude\"} 1\n",
      "# HELP velloranapi_mcp_oauth_errors_total OAuth error responses, by route, OAuth error code, and the check "
      "that refused the request.\n# TYPE velloranapi_mcp_oauth_errors_total counter\n# HELP velloranapi_mcp_build_info",
  };
  for (const char* w : want) EXPECT_NE(second.find(w), std::string::npos) << w << "\n---\n" << second;
}

}  // namespace
}  // namespace velloran::http
