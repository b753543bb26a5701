// The operational and discovery endpoints, and the route table.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/settings.hpp"
#include "core/defaults.hpp"
#include "http/endpoints.hpp"
#include "http/metrics.hpp"
#include "http/server.hpp"
#include "mcp/server.hpp"
#include "support.hpp"

namespace velloran::http {
namespace {

using testing::exchange;
using testing::header;
using testing::LogCapture;

// Weak comparison ignores the W/ prefix, so the strong form "abc" matches the weak tag. The header
// may also be a list, where one matching entry is enough, or "*", which matches whatever the tag
// is. An empty header matches nothing.
TEST(EtagMatch, WeakComparison) {
  const std::string tag = R"(W/"abc")";
  const std::pair<std::string, bool> cases[] = {
      {"", false}, {"*", true}, {R"(W/"abc")", true}, {R"("abc")", true}, {R"("x", W/"abc")", true}, {R"("x")", false}};
  for (const auto& [h, want] : cases) EXPECT_EQ(etagMatch(h, tag), want) << h;
}

// A weight of 0 is a refusal, and an entry that names gzip outranks the wildcard: "gzip;q=0, *"
// gives false although "*" alone gives true. When gzip is listed twice, the refusal in the second
// entry holds. An empty header counts as no support.
TEST(AcceptsGzip, Weights) {
  const std::pair<const char*, bool> cases[] = {
      {"gzip;q=0", false}, {"*", true},      {"identity", false}, {"br, gzip", true}, {"gzip; q=0.5", true},
      {"", false},        {"*;q=0", false}, {"gzip;q=0, *", false}, {"GZIP", true}, {"gzip;q=1, gzip;q=0", false},
  };
  for (const auto& [h, want] : cases) EXPECT_EQ(acceptsGzip(h), want) << h;
}

// Each variant changes one input of the base settings, so a fingerprint that left that input out
// would equal another one and fail the pairwise check below.
TEST(Fingerprint, ChangesWithEverySettingAndTheSecret) {
  ServerOptions base;
  base.OAuth2.AccessTokenTTL = std::chrono::minutes(10);
  const std::string fp = configFingerprint(base, "https://docs.example", "");
  EXPECT_EQ(fp.size(), 12u);
  // The same input has to give the same value again, otherwise two processes with equal settings
  // could not be compared by it.
  EXPECT_EQ(fp, configFingerprint(base, "https://docs.example", ""));
  ServerOptions port = base;
  port.Port = 3001;
  ServerOptions secret = base;
  secret.OAuth2.EncryptionKey = "0123456789abcdef0123456789abcdef";
  // This key differs from the one above in its last character only, which shows that the value of
  // the secret goes into the fingerprint and not just whether one is set.
  ServerOptions otherSecret = base;
  otherSecret.OAuth2.EncryptionKey = "0123456789abcdef0123456789abcdeX";
  const std::string all[] = {fp,
                             configFingerprint(port, "https://docs.example", ""),
                             configFingerprint(base, "https://other.example", ""),
                             configFingerprint(base, "https://docs.example", "X-Forwarded-For"),
                             configFingerprint(secret, "https://docs.example", ""),
                             configFingerprint(otherSecret, "https://docs.example", "")};
  // Starting j at i + 1 compares each pair once and no value with itself: six fingerprints make 15
  // comparisons.
  for (std::size_t i = 0; i < std::size(all); ++i)
    for (std::size_t j = i + 1; j < std::size(all); ++j) EXPECT_NE(all[i], all[j]) << i << " " << j;
}

// One handler serves all the requests here. The tag from the plain GET is kept for the conditional
// request further down, so that GET has to come first.
TEST(Favicon, HeadGetConditionalAndOtherMethods) {
  const Handler h = faviconHandler();
  Exchange get = exchange(verb::get, "/favicon.ico");
  h(get);
  EXPECT_EQ(get.res.result(), status::ok);
  EXPECT_EQ(get.res.body(), std::string(faviconBytes()));
  EXPECT_EQ(header(get.res, "Content-Type"), "image/vnd.microsoft.icon");
  EXPECT_EQ(header(get.res, "Access-Control-Allow-Origin"), "*");
  const std::string tag = header(get.res, "ETag");
  EXPECT_TRUE(tag.starts_with("W/\"")) << tag;
  // The icon holds three images: 16, 32 and 48 pixels.
  const std::string_view ico = faviconBytes();
  // An ICO file starts with a 6-byte header, followed by one 16-byte entry per image, so three
  // images need 6 + 48 bytes before the pixel data. ASSERT stops the test here, since the index
  // reads below would otherwise run past a short string.
  ASSERT_GT(ico.size(), 6u + 48u);
  // Byte 4 is the low byte of the image count. The first byte of each entry is its width, hence
  // the offsets 6, 22 and 38, each 16 apart.
  EXPECT_EQ(ico[4], 3);
  EXPECT_EQ(static_cast<unsigned char>(ico[6]), 16);
  EXPECT_EQ(static_cast<unsigned char>(ico[22]), 32);
  EXPECT_EQ(static_cast<unsigned char>(ico[38]), 48);

  // Dropping the first two characters removes W/, so the client sends the strong form of a weak
  // tag and must still get 304.
  Exchange cond = exchange(verb::get, "/favicon.ico", {{"If-None-Match", tag.substr(2)}});
  h(cond);
  EXPECT_EQ(cond.res.result(), status::not_modified);
  Exchange options = exchange(verb::options, "/favicon.ico");
  h(options);
  EXPECT_EQ(options.res.result(), status::no_content);
  EXPECT_EQ(header(options.res, "Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
  Exchange post = exchange(verb::post, "/favicon.ico");
  h(post);
  EXPECT_EQ(post.res.result(), status::method_not_allowed);
  EXPECT_EQ(header(post.res, "Allow"), "GET, HEAD, OPTIONS");
}

// The server behind both the route table and the server card tests. Its name, version, single tool
// and deferLoading flag all show up in the card text expected below, so a change here needs a
// change there.
std::shared_ptr<mcp::Server> toyServer() {
  auto s = std::make_shared<mcp::Server>("velloranapi-mcp", "1.16.1");
  mcp::ToolDefinition d;
  d.name = "whois";
  d.inputSchema = boost::json::parse(R"({"type":"object","properties":{}})").as_object();
  d.deferLoading = true;
  // addTool returns something that tests true on failure, so a false result means the tool was
  // registered.
  EXPECT_FALSE(s->addTool(d, [](const core::Context&, const mcp::CallToolRequest&) {
    return core::Result<mcp::CallToolResult>(mcp::CallToolResult::text("x"));
  }));
  return s;
}

// The ready flag is shared with the handler tree built from it: a test can flip it afterwards and
// the running handlers see the change.
struct Built {
  BuiltHandler h;
  ReadyFlag ready = std::make_shared<std::atomic<bool>>(false);
};

// build(): the handler tree of HTTP mode with the settings of `env`, read
// as start-up reads them.
Built build(bool hosted, std::map<std::string, std::string> env = {}) {
  Built b;
  ServerOptions opts;
  opts.Hosted = hosted;
  opts.Version = "1.16.1";
  // A name missing from env yields nullopt, not an empty string, so that setting is treated as
  // unset. The test process's own environment is not consulted by this lookup.
  const auto err = app::resolveHTTPSettings(
      [env](std::string_view name) -> std::optional<std::string> {
        const auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      opts);
  EXPECT_FALSE(err) << err.text();
  // The start time is taken right here, which is why the health test can expect an uptime of "0s".
  auto r = buildHandler(toyServer(), opts, b.ready, std::chrono::system_clock::now(), RunHooks{});
  EXPECT_TRUE(r) << r.error().text();
  b.h = std::move(*r);
  return b;
}

// Sends one request through the whole tree, then runs the finishers, which is the server's part
// once a handler has returned. The finished exchange is returned for inspection.
Exchange serve(const Built& b, verb v, std::string target,
               std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
  Exchange ex = exchange(v, std::move(target), headers);
  b.h.root(ex);
  runFinishers(ex);
  return ex;
}

// Paths match exactly, so whatever is not in the table, "/mcp/" included, is redirected. The
// redirect is a 307, which tells the client to keep its method.
TEST(RouteTable, ExactPathsAndTheRootRedirect) {
  LogCapture log;
  // The local tree gets its own redirect target and the hosted one keeps the default, so the
  // Location header also shows whether the setting was honoured. The log capture above has to
  // exist before the trees are built, because building the hosted one writes the line checked at
  // the end.
  const Built local = build(false, {{"VELLORANAPI_ROOT_HOMEPAGE_REDIRECTION", "https://docs.example/mcp"}});
  const Built hosted = build(true);
  struct Case {
    const char* name;
    const Built* b;
    verb method;
    std::string target;
    status want;
    std::string location;
  };
  const Case cases[] = {
      {"root", &local, verb::get, "/", status::temporary_redirect, "https://docs.example/mcp"},
      {"trailing slash", &local, verb::post, "/mcp/", status::temporary_redirect, "https://docs.example/mcp"},
      {"oauth metadata without oauth2", &local, verb::get, "/.well-known/oauth-authorization-server",
       status::temporary_redirect, "https://docs.example/mcp"},
      {"server card outside hosted mode", &local, verb::get, "/.well-known/mcp/server-card.json",
       status::temporary_redirect, "https://docs.example/mcp"},
      {"server card in hosted mode", &hosted, verb::get, "/.well-known/mcp/server-card.json", status::ok, ""},
      {"default redirect", &hosted, verb::get, "/nope", status::temporary_redirect, std::string(defaults::kRootRedirect)},
      {"live", &local, verb::delete_, "/live", status::ok, ""},
      {"ready before serving", &local, verb::get, "/ready", status::service_unavailable, ""},
      {"health", &local, verb::get, "/health", status::ok, ""},
      {"challenge without a token", &local, verb::get, "/.well-known/openai-apps-challenge", status::not_found, ""},
      {"challenge method", &local, verb::post, "/.well-known/openai-apps-challenge", status::method_not_allowed, ""},
      {"mcp preflight", &hosted, verb::options, "/mcp", status::no_content, ""},
      {"mcp without key in hosted mode", &hosted, verb::post, "/mcp", status::unauthorized, ""},
      {"mcp from a foreign host", &local, verb::post, "/mcp", status::forbidden, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Outside hosted mode /mcp checks the Host header. Just one row sends a foreign name; the
    // others send a loopback one, so their answers come from the routing. The std::string makes
    // this a comparison of text, not of pointers.
    const Exchange ex = serve(*c.b, c.method, c.target, {{"Host", c.name == std::string("mcp from a foreign host") ? "evil.example.com" : "localhost:3000"}});
    EXPECT_EQ(ex.res.result(), c.want);
    EXPECT_EQ(header(ex.res, "Location"), c.location);
    EXPECT_EQ(header(ex.res, "X-Frame-Options"), "DENY");  // on every answer
  }
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Hosted mode enabled: Will extract API tokens from Authorization headers"),
            lines.end());
}

// The flag is read on each request: the same tree answers NOT READY, then READY once the flag is
// stored, without being rebuilt.
TEST(RouteTable, ReadinessAndHealth) {
  const Built b = build(false);
  EXPECT_EQ(serve(b, verb::get, "/ready").res.body(), "NOT READY");
  b.ready->store(true);
  EXPECT_EQ(serve(b, verb::get, "/ready").res.body(), "READY");
  const Exchange health = serve(b, verb::get, "/health");
  const auto json = boost::json::parse(health.res.body()).as_object();
  EXPECT_EQ(json.at("status"), "ok");
  EXPECT_EQ(json.at("version"), "1.16.1");
  EXPECT_EQ(json.at("uptime"), "0s");
  EXPECT_EQ(json.at("ready"), true);
  EXPECT_EQ(json.at("config_fingerprint").as_string().size(), 12u);
  EXPECT_TRUE(health.res.body().ends_with("}\n"));
  // The raw text is compared because a parsed object would not show a change in the order of the
  // keys.
  EXPECT_TRUE(health.res.body().starts_with(R"({"status":"ok","version":"1.16.1","uptime":"0s","ready":true,"commit":)"));
}

// A null store is reported as "memory" and adds no gauge to the metrics page. A Redis store that
// cannot connect is reported as down with a gauge of 0, while /health still answers 200.
TEST(SharedStore, ShownOnHealthAndMetricsWhateverReadiness) {
  redis::Endpoint nowhere;
  nowhere.host = "127.0.0.1";
  nowhere.port = 1;  // nothing listens there: the store stays down
  // The store is given the address of this logger, so the logger is declared before the table:
  // locals are destroyed in reverse order, and it outlives the store.
  core::Logger quiet;
  quiet.setSinkForTest([](std::string_view) {});
  const struct {
    const char* name;
    store::SharedPtr shared;
    std::string_view health, gauge;
  } cases[] = {
      {"no redis", nullptr, "memory", ""},
      {"redis down", store::Shared::Connect({.endpoint = nowhere, .logger = &quiet}), "redis: down",
       "velloranapi_mcp_shared_store_up{backend=\"redis\"} 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ready = std::make_shared<std::atomic<bool>>(true);
    Exchange ex = exchange(verb::get, "/health");
    HealthHandler("1", core::systemClock().now(), ready, "abc", "def", core::systemClock(), c.shared)(ex);
    EXPECT_EQ(ex.res.result(), status::ok);
    EXPECT_EQ(boost::json::parse(ex.res.body()).as_object().at("shared_store").as_string(), c.health);
    Exchange probe = exchange(verb::get, "/ready");
    ReadinessHandler(ready)(probe);
    EXPECT_EQ(probe.res.body(), "READY");  // readiness never follows Redis
    Metrics::Options mo;
    // The metrics page and the health handler get the same store, so both must agree on its state
    // within one row.
    mo.shared = c.shared;
    Metrics m(std::move(mo));
    const std::string page = m.render();
    if (c.gauge.empty()) {
      EXPECT_EQ(page.find("shared_store_up"), std::string::npos) << page;  // the page as without Redis
    } else {
      EXPECT_NE(page.find(c.gauge), std::string::npos) << page;
    }
  }
}

// A value that is no number falls back to 4 MiB (4 * 1024 * 1024 = 4194304) with a warning. Zero
// is a valid setting and is kept as it is; the request guard takes it as no limit.
TEST(RouteTable, MaxBodySetting) {
  LogCapture log;
  EXPECT_EQ(build(false, {{"VELLORANAPI_MCP_MAX_BODY_BYTES", "abc"}}).h.maxBodyBytes, 4194304u);
  EXPECT_NE(std::find(log.lines().begin(), log.lines().end(),
                      "invalid VELLORANAPI_MCP_MAX_BODY_BYTES=\"abc\"; using default 4194304"),
            log.lines().end());
  EXPECT_EQ(build(false, {{"VELLORANAPI_MCP_MAX_BODY_BYTES", "0"}}).h.maxBodyBytes, 0u);
  EXPECT_EQ(build(false, {{"VELLORANAPI_MCP_MAX_BODY_BYTES", "100"}}).h.maxBodyBytes, 100u);
}

// The card is built once as text and then served from that text, so the handler tests compare
// bodies with the string checked first.
TEST(ServerCard, ListsToolsAndServesGzipAndTags) {
  auto card = buildServerCard(core::Context::background(), toyServer(), true, "https://docs.example");
  ASSERT_TRUE(card) << card.error().text();
  // The leading 1 in the description is the number of registered tools. Comparing the raw prefix
  // also fixes the order of the keys.
  EXPECT_TRUE(card->starts_with(
      R"({"version":"1.0","protocolVersion":"2025-11-25","serverInfo":{"name":"velloranapi-mcp","version":"1.16.1"},"description":"1 WHOIS, DNS, IP, threat intelligence, email, and bulk tools for AI agents via Velloran API.","documentationUrl":"https://docs.example","transport":{"type":"streamable-http","endpoint":"/mcp"},)"))
      << *card;
  EXPECT_NE(card->find(R"("authentication":{"required":true,"schemes":["bearer","oauth2"]})"), std::string::npos);
  EXPECT_NE(card->find(R"("defer_loading":true)"), std::string::npos);
  EXPECT_TRUE(card->ends_with(R"("resources":[],"prompts":[]})"));

  const Handler h = serverCardHandler(*card);
  Exchange plain = exchange(verb::get, "/.well-known/mcp/server-card.json");
  h(plain);
  EXPECT_EQ(plain.res.body(), *card);
  Exchange gz = exchange(verb::get, "/.well-known/mcp/server-card.json", {{"Accept-Encoding", "br, gzip"}});
  h(gz);
  EXPECT_EQ(header(gz.res, "Content-Encoding"), "gzip");
  // Every gzip stream starts with the bytes 1F 8B, so this shows the body was really compressed
  // and not merely labelled so.
  EXPECT_EQ(gz.res.body().substr(0, 2), "\x1f\x8b");
  Exchange cond = exchange(verb::get, "/.well-known/mcp/server-card.json", {{"If-None-Match", "*"}});
  h(cond);
  EXPECT_EQ(cond.res.result(), status::not_modified);
}

// A resource is listed by its metadata alone, without its text. The expected tail starts at the
// opening bracket of the list, so an extra entry or field would fail the test.
TEST(ServerCard, ListsResources) {
  auto server = toyServer();
  mcp::Resource r;
  r.uri = "ui://velloranapi/view.html";
  r.name = "view";
  r.mimeType = "text/html;profile=mcp-app";
  r.text = "<p>not in the card</p>";
  r.meta = boost::json::parse(R"({"ui":{"prefersBorder":true}})").as_object();
  // As with addTool, a result that tests true is an error.
  ASSERT_FALSE(server->addResource(r));
  auto card = buildServerCard(core::Context::background(), server, false, "");
  ASSERT_TRUE(card) << card.error().text();
  EXPECT_TRUE(card->ends_with(
      R"("resources":[{"_meta":{"ui":{"prefersBorder":true}},"mimeType":"text/html;profile=mcp-app","name":"view","uri":"ui://velloranapi/view.html"}],"prompts":[]})"))
      << *card;
}

}  // namespace
}  // namespace velloran::http
