/*
 * Drives the whole OAuth facade through its handlers, without a network listener: discovery,
 * registration, the authorization page and its form, the token endpoint, and the decoding of
 * access tokens. The fixture owns the clock, recorders, environment and log capture, and make()
 * lends them to a server, so what a test puts in env or shared must be there before that call.
 * Most flows go from authorize(), which yields a code, to token(), which trades it for a pair of
 * tokens. Later tests open tokens with the same key, alter the claims and seal them again to reach
 * states the server would not produce now.
 */
#include "oauth2/server.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <map>
#include <mutex>

#include "app/settings.hpp"
#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "support.hpp"
#include "oauth2/errors.hpp"
#include "oauth2/form.hpp"
#include "oauth2/page.hpp"
#include "oauth2/pkce.hpp"
#include "store/shared.hpp"
#include "toolmetrics/toolmetrics.hpp"

namespace velloran::oauth2 {
namespace {

using namespace std::chrono_literals;

// 36 characters without blanks, long enough for the form, which refuses a key of 31. Tests search
// pages and logs for this exact text to show that it does not leak.
const std::string kKey = "sim-server-test-0123456789abcdef0123";
const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// A loopback address matters here: errors found before a request is known to be well formed are
// sent by redirect to such an address, while other unregistered ones get a page.
const std::string kRedirect = "http://127.0.0.1:53121/callback";

// Req: a request with its storage.
struct Req {
  std::string method, target, body, cookie, contentType = "application/x-www-form-urlencoded";
  std::map<std::string, std::string> headers;
  std::string remote = "203.0.113.9:40000";
  // The header function captures this Req and returns views into its strings, so the Req must
  // outlive the request made from it and stay unchanged meanwhile. That is why the tests keep each
  // Req in a named variable.
  core::HandlerRequest view() const {
    return core::HandlerRequest{.method = method,
                                .target = target,
                                .header = [this](std::string_view name) -> std::string_view {
                                  // Cookie and Content-Type are answered from their own fields
                                  // first, so entries under those names in headers would have no
                                  // effect. Names are compared exactly, case included.
                                  if (name == "Cookie") return cookie;
                                  if (name == "Content-Type") return contentType;
                                  auto it = headers.find(std::string(name));
                                  return it == headers.end() ? std::string_view() : std::string_view(it->second);
                                },
                                .body = body,
                                .remoteAddr = remote};
  }
};

std::string form(const Values& v) { return encodeQuery(v); }

// Parsing throws on a body that is not JSON, and as_object() on one that is not an object, so a
// handler that answers with a page by mistake fails the test at once.
boost::json::object json(const core::HandlerResponse& res) { return boost::json::parse(res.body).as_object(); }

std::string str(const boost::json::value& v) { return std::string(v.as_string()); }

// The value of a hidden field of the authorization page.
std::string hidden(const std::string& page, const std::string& name) {
  // This relies on the page writing value directly after name. The text is returned as it stands
  // in the markup, with its escapes, which is harmless for the plain values the helpers copy.
  const std::string marker = "name=\"" + name + "\" value=\"";
  const auto at = page.find(marker);
  // A missing field and an empty one both give an empty string, so a check for "" does not show
  // that the field is there.
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  return page.substr(start, page.find('"', start) - start);
}

struct ServerTest : ::testing::Test {
  // Each server from make() shares this clock, so moving it ages the codes, tokens and grace
  // periods of two servers alike.
  core::FakeClock clock;
  // Also shared between servers, so counts add up over a test. A check after an exchange at one
  // server sees the errors of another too.
  ErrorRecorder errors;
  toolmetrics::FamilyRecorder authorizations;
  std::map<std::string, std::string> env;
  std::mutex logMu;
  std::vector<std::string> logLines;
  store::SharedPtr shared;  // Redis shared with other replicas; null: memory

  ServerTest() {
    // The logger belongs to the process, not to the server, so the sink must be taken away again
    // before logLines is destroyed.
    core::processLogger().setSinkForTest([this](std::string_view l) {
      std::lock_guard lock(logMu);  // the Redis client's reconnect thread logs too
      logLines.emplace_back(l);
    });
  }
  ~ServerTest() override {
    shared.reset();  // its Redis client's reconnect thread logs into logLines: joined first
    core::processLogger().setSinkForTest(nullptr);
  }

  Config config() {
    Config c = testing::enabledConfig();
    c.Issuer = "https://mcp.example.com/";  // trailing slashes never double
    return c;
  }
  // environment(): `env` as start-up reads it.
  app::Environment environment() {
    // The function keeps a pointer to the fixture and looks into env when it is called. A name
    // that is not set gives nullopt, which is different from one set to an empty string.
    return [this](std::string_view n) -> std::optional<std::string> {
      const auto it = env.find(std::string(n));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }
  // settings(): the facade's settings read from `env`.
  Settings settings() {
    auto s = app::resolveOAuth2Settings(environment());
    EXPECT_TRUE(s) << s.error().text();
    // A failed read is recorded as a test failure, and default settings go back so the caller does
    // not dereference an error.
    return s ? *s : Settings{};
  }
  std::shared_ptr<Server> make(Config c) {
    // The server gets plain pointers to the fixture's members, so it must be gone before the
    // fixture is. Servers held in local variables of a test body are, since the body ends first.
    // The settings are read here, once, from env as it is now.
    auto s = NewServer(std::move(c), ServerDeps{.clock = &clock,
                                                .settings = settings(),
                                                .oauthErrors = &errors,
                                                .authorizations = &authorizations,
                                                .shared = shared});
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : nullptr;
  }

  std::uint64_t errorCount(std::string_view route, std::string_view code, std::string_view reason) {
    // Recorded labels are compared after their reduction to known values. A combination that was
    // not recorded has no entry, so the answer is 0.
    for (const auto& s : errors.Snapshot()) {
      if (s.Route == route && s.Error == code && s.Reason == reason) return s.Count;
    }
    return 0;
  }

  std::string authorizeQuery(const std::string& state = "xyz", const Values& extra = {}) {
    Values q{{"response_type", "code"},
             {"client_id", "mcp-client-1"},
             {"redirect_uri", kRedirect},
             {"state", state},
             {"code_challenge", s256Challenge(kVerifier)},
             {"code_challenge_method", "S256"}};
    // The extra parameters are appended and replace nothing. Passing a name twice therefore sends
    // it twice, which is how the test of resource indicators makes a request with two resources.
    q.insert(q.end(), extra.begin(), extra.end());
    return "/oauth/authorize?" + form(q);
  }

  // authorize(): the page, then the form with the key: the code from the
  // redirect, which names the issuer. `extra`: more request parameters.
  std::string authorize(Server& s, const std::string& key = kKey, const Values& extra = {}) {
    Req get{.method = "GET", .target = authorizeQuery("xyz", extra)};
    const core::HandlerResponse page = s.handleAuthorize(get.view());
    EXPECT_EQ(page.status, 200);
    Values fields;
    // The fields are copied from the page as a browser would send them. Without a resource in the
    // request, the form carries an empty one and is accepted, although an empty resource in the
    // address of the page is refused.
    for (const char* name : {"response_type", "client_id", "redirect_uri", "scope", "state", "code_challenge",
                             "code_challenge_method", "resource", "csrf_token"}) {
      fields.emplace_back(name, hidden(page.body, name));
    }
    fields.emplace_back("api_key", key);
    // The form passes only if the token in the cookie equals the one in the field. The other
    // cookie in front shows that the right one is found by name.
    Req post{.method = "POST", .target = "/oauth/authorize", .body = form(fields),
             .cookie = "other=1; __csrf=" + hidden(page.body, "csrf_token")};
    const core::HandlerResponse done = s.handleAuthorize(post.view());
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.get("Cache-Control"), "no-store");  // the page carries the code
    // Success is a page with a link, not a 302, so the code has to be taken from that link's
    // address.
    const std::string marker = "id=\"continue\" href=\"";
    const auto at = done.body.find(marker);
    // The empty result lets the caller's own checks fail, after the expectations above have
    // printed the page.
    if (at == std::string::npos) return "";
    std::string url = done.body.substr(at + marker.size());
    url = url.substr(0, url.find('"'));
    // The address was escaped for an attribute, so its parameters are joined by &amp;amp; and
    // would not split properly until that is undone.
    for (std::size_t at = url.find("&amp;"); at != std::string::npos; at = url.find("&amp;")) url.replace(at, 5, "&");
    const auto q = url.find('?');
    const Values params = parseQueryLenient(url.substr(q + 1));
    EXPECT_EQ(firstValue(params, "state"), "xyz");
    // The configured issuer ends in a slash, but clients compare this value with the issuer in the
    // metadata, so it must appear in the same form, without the slash.
    EXPECT_EQ(firstValue(params, "iss"), "https://mcp.example.com");
    return firstValue(params, "code");
  }

  core::HandlerResponse token(Server& s, const Values& v) {
    // This calls the handler directly and so skips routing, yet the rate limit still applies,
    // since it sits in the handler.
    Req post{.method = "POST", .target = "/oauth/token", .body = form(v)};
    return s.handleToken(post.view());
  }
  // The client and redirect repeat those of authorizeQuery(). A test changes the verifier or the
  // code and leaves the rest correct, so that a refusal has a single cause.
  Values codeGrant(const std::string& code, const std::string& verifier = kVerifier) {
    return {{"grant_type", "authorization_code"},
            {"code", code},
            {"client_id", "mcp-client-1"},
            {"redirect_uri", kRedirect},
            {"code_verifier", verifier}};
  }
};

TEST_F(ServerTest, DiscoveryMetadataIsTheSameEverywhere) {
  auto s = make(config());
  const auto routes = s->RegisterRoutes(core::Context::background());
  ASSERT_EQ(routes.size(), 9u);
  std::string first;
  int metadataRoutes = 0;
  for (const Route& r : routes) {
    // Five of the nine routes match by path. They serve the same document under different
    // well-known addresses, and the first body becomes the reference for the others.
    if (r.path.find("openid") == std::string::npos && r.path.find("authorization-server") == std::string::npos) continue;
    Req get{.method = "GET", .target = r.path};
    const core::HandlerResponse res = r.handler(get.view());
    EXPECT_EQ(res.status, 200);
    if (first.empty()) first = res.body;
    EXPECT_EQ(res.body, first) << r.path;
    ++metadataRoutes;
    Req post{.method = "POST", .target = r.path};
    const core::HandlerResponse refused = r.handler(post.view());
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.get("Allow"), "GET");
  }
  EXPECT_EQ(metadataRoutes, 5);
  // The text is compared whole, so the order of members, the final line break and the joining of
  // issuer and path are all fixed. A doubled slash from the issuer's trailing one would show here.
  EXPECT_EQ(first,
            R"({"authorization_endpoint":"https://mcp.example.com/oauth/authorize",)"
            R"("authorization_response_iss_parameter_supported":true,"code_challenge_methods_supported":["S256"],)"
            R"("grant_types_supported":["authorization_code","refresh_token"],"issuer":"https://mcp.example.com",)"
            R"("registration_endpoint":"https://mcp.example.com/oauth/register","response_types_supported":["code"],)"
            R"("scopes_supported":["mcp"],"token_endpoint":"https://mcp.example.com/oauth/token",)"
            R"("token_endpoint_auth_methods_supported":["none"]})"
            "\n");

  // With open clients off, the registration address must vanish from the metadata, or clients
  // would try to register at a server that accepts just the configured ones.
  Config closed = config();
  closed.OpenClients = false;
  closed.Clients["cli"].RedirectURIs = {kRedirect};
  auto c = make(closed);
  Req get{.method = "GET", .target = "/.well-known/oauth-authorization-server"};
  EXPECT_FALSE(json(c->handleMetadata(get.view())).contains("registration_endpoint"));
  EXPECT_EQ(c->handleProtectedResourceMetadata(get.view()).body,
            R"({"authorization_servers":["https://mcp.example.com"],"bearer_methods_supported":["header"],)"
            R"("resource":"https://mcp.example.com/mcp","scopes_supported":["mcp"]})"
            "\n");
}

TEST_F(ServerTest, Registration) {
  // Set before make() and counted exactly: the calls below use up 18 registrations and the next
  // one is refused. A new call to reg() anywhere above the limit check needs this number raised
  // with it.
  env["VELLORANAPI_OAUTH2_REGISTER_BURST"] = "18";
  auto s = make(config());
  const auto reg = [&](std::string body) {
    Req post{.method = "POST", .target = "/oauth/register", .body = std::move(body), .contentType = "application/json"};
    return s->handleRegister(post.view());
  };
  core::HandlerResponse ok = reg(R"({"redirect_uris":["http://127.0.0.1:9/cb"],"client_name":" OpenAI Codex "})");
  ASSERT_EQ(ok.status, 201) << ok.body;
  auto o = json(ok);
  // The name is trimmed before it is echoed, and it also picks the family that goes into the id.
  // After the prefix come 36 characters that make the id distinct.
  EXPECT_TRUE(str(o["client_id"]).starts_with("mcp-client-codex-"));
  EXPECT_EQ(str(o["client_id"]).size(), std::string("mcp-client-codex-").size() + 36);
  EXPECT_EQ(str(o["client_name"]), "OpenAI Codex");
  EXPECT_EQ(str(o["token_endpoint_auth_method"]), "none");
  EXPECT_EQ(boost::json::serialize(o["grant_types"]), R"(["authorization_code","refresh_token"])");
  EXPECT_EQ(o["client_secret_expires_at"].as_int64(), 0);

  auto plain = json(reg(R"({"redirect_uris":["https://claude.ai/api/mcp/auth_callback"],"client_name":"Claude Desktop"})"));
  EXPECT_TRUE(str(plain["client_id"]).starts_with("mcp-client-"));
  // The plain prefix also begins a codex id, so the check above alone would not tell the two
  // apart.
  EXPECT_FALSE(str(plain["client_id"]).starts_with("mcp-client-codex-"));

  // Each member is echoed, so each has a bound: 8 KiB a text, 20 entries a list.
  const auto uris = [](int n, const std::string& uri) {
    std::string list;
    for (int i = 0; i < n; ++i) list += (i ? "," : "") + ("\"" + uri + "\"");
    return "[" + list + "]";
  };
  // The part before the padding has 18 characters, so the address is exactly as long as the limit
  // allows. One more letter, as in a refusal below, puts it over.
  const std::string longURI = "https://a.example/" + std::string(kMaxRegistrationText - 18, 'p');
  // Twenty addresses and a name at full length together must still fit the limit on the whole
  // body. Otherwise the body limit would refuse what the limits on single members permit.
  core::HandlerResponse atLimits = reg(R"({"redirect_uris":)" + uris(20, longURI) + R"(,"client_name":")" +
                                       std::string(kMaxRegistrationText, 'n') + R"("})");
  ASSERT_EQ(atLimits.status, 201) << atLimits.body.substr(0, 200);
  EXPECT_EQ(json(atLimits)["redirect_uris"].as_array().size(), 20u);

  const struct {
    const char* name;
    std::string body;
    const char* code;
    const char* reason;
  } refusals[] = {
      {"not JSON", "{not json", "invalid_client_metadata", "body_invalid"},
      {"not an object", "[1]", "invalid_client_metadata", "body_invalid"},
      {"wrong type", R"({"redirect_uris":"http://127.0.0.1/cb"})", "invalid_client_metadata", "body_invalid"},
      {"too large", R"({"client_name":")" + std::string(kMaxFormBytes, 'a') + R"("})", "invalid_client_metadata",
       "body_invalid"},
      {"no redirect", R"({"client_name":"x"})", "invalid_redirect_uri", "fields_missing"},
      {"javascript", R"x({"redirect_uris":["javascript:alert(1)"]})x", "invalid_redirect_uri", "redirect_not_allowed"},
      {"plain http", R"({"redirect_uris":["http://evil.example/cb"]})", "invalid_redirect_uri", "redirect_not_allowed"},
      {"secret auth", R"({"redirect_uris":["http://127.0.0.1/cb"],"token_endpoint_auth_method":"client_secret_basic"})",
       "invalid_client_metadata", "auth_method_unsupported"},
      {"other grant", R"({"redirect_uris":["http://127.0.0.1/cb"],"grant_types":["client_credentials"]})",
       "invalid_client_metadata", "body_invalid"},
      {"a name over 8 KiB", R"({"redirect_uris":["http://127.0.0.1/cb"],"client_name":")" +
                                std::string(kMaxRegistrationText + 1, 'n') + R"("})",
       "invalid_client_metadata", "body_invalid"},
      {"21 redirect addresses", R"({"redirect_uris":)" + uris(21, "http://127.0.0.1/cb") + "}",
       "invalid_client_metadata", "body_invalid"},
      {"a redirect address over 8 KiB", R"({"redirect_uris":)" + uris(1, longURI + "p") + "}",
       "invalid_client_metadata", "body_invalid"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const core::HandlerResponse res = reg(r.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(str(json(res)["error"]), r.code);
  }
  // The eight are: not JSON, not an object, wrong type, too large, other grant, long name, 21
  // addresses and the long address. The count is taken before the two calls below, which would
  // each add one more.
  EXPECT_EQ(errorCount("/oauth/register", "invalid_client_metadata", "body_invalid"), 8u);
  EXPECT_EQ(str(json(reg(R"({"redirect_uris":)" + uris(21, "http://127.0.0.1/cb") + "}"))["error_description"]),
            "redirect_uris has more than 20 entries");
  // This body has no redirect address either, yet the answer is about the length: sizes are
  // checked before missing members.
  EXPECT_EQ(str(json(reg(R"({"scope":")" + std::string(kMaxRegistrationText + 1, 's') + R"("})"))["error_description"]),
            "scope is longer than 8192 bytes");
  EXPECT_EQ(errorCount("/oauth/register", "invalid_redirect_uri", "redirect_not_allowed"), 2u);

  // The burst is spent (3 successes, 14 refusals, then this one): the address waits.
  EXPECT_EQ(reg(R"({"redirect_uris":["http://127.0.0.1/cb"]})").status, 201);
  // The fake clock has not moved since the first call, so nothing was refilled in between. That
  // makes the eighteenth call the last to pass and the waiting time a fixed number.
  const core::HandlerResponse limited = reg(R"({"redirect_uris":["http://127.0.0.1/cb"]})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.get("Retry-After"), "12");
  EXPECT_EQ(str(json(limited)["error_description"]), "registration rate limit exceeded; please retry later");
}

TEST_F(ServerTest, AIPlatformsGetTwentyTimesTheTokenLimit) {
  env["VELLORANAPI_OAUTH2_TOKEN_BURST"] = "2";
  // The address has bits set beyond its prefix of 8 and is still accepted, standing for the whole
  // 10.x.x.x network.
  env["VELLORANAPI_OAUTH2_AI_PLATFORM_CIDRS"] = "10.0.0.1/8";
  env["VELLORANAPI_OAUTH2_TRUST_PROXY_HEADER"] = "X-Forwarded-For";
  auto s = make(config());
  // The grant type is unknown, so these requests fail, but they still draw on the limit. The
  // function counts answers before the first 429, and the bound of 100 ends the loop if no limit
  // applies.
  const auto burst = [&](const std::string& forwarded) {
    int n = 0;
    for (; n < 100; ++n) {
      Req post{.method = "POST", .target = "/oauth/token", .body = "grant_type=x"};
      post.headers["X-Forwarded-For"] = forwarded;
      if (s->handleToken(post.view()).status == 429) break;
    }
    return n;
  };
  EXPECT_EQ(burst("198.51.100.1, 198.51.100.2:443"), 2);
  EXPECT_EQ(burst("203.0.113.7, 10.9.8.7"), 40);
  // An IPv4 address written in IPv6 form must match the IPv4 network too, or a platform would lose
  // its higher limit on a dual-stack socket.
  EXPECT_TRUE(s->fromAIPlatform("::ffff:10.1.2.3"));
  EXPECT_FALSE(s->fromAIPlatform("11.0.0.1"));

  // An IPv4 prefix has at most 32 bits. The error begins with the name of the variable, so that
  // whoever starts the server knows which setting to correct. The server made earlier keeps its
  // settings.
  env["VELLORANAPI_OAUTH2_AI_PLATFORM_CIDRS"] = "10.0.0.0/33";
  auto bad = app::resolveOAuth2Settings(environment());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("VELLORANAPI_OAUTH2_AI_PLATFORM_CIDRS: ")) << bad.error().text();
}

TEST_F(ServerTest, AuthorizationPageEscapesEveryValue) {
  auto s = make(config());
  const std::string hostileState = R"("><script>alert(1)</script>)";
  Req get{.method = "GET", .target = authorizeQuery(hostileState)};
  // The state arrives through form() and the scope through queryEscape(). Both are decoded by the
  // server, so the page is made from the hostile text itself and not from its encoded form.
  get.target += "&scope=" + queryEscape("mcp' onmouseover='x");
  const core::HandlerResponse page = s->handleAuthorize(get.view());
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);
  // Missing raw markup could also mean that the value was dropped. Finding the escaped text shows
  // that it was kept and made harmless as markup.
  EXPECT_NE(page.body.find("&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.body.find("mcp&#39; onmouseover=&#39;x"), std::string::npos);
  EXPECT_EQ(page.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page.get("Cache-Control"), "no-store");  // the page carries a CSRF token
  const std::string cookie = page.get("Set-Cookie");
  // The cookie and the hidden field carry the same token, and the POST handler compares them. The
  // path keeps the cookie away from the other endpoints.
  EXPECT_TRUE(cookie.starts_with("__csrf=" + hidden(page.body, "csrf_token") + "; Path=/oauth/authorize"));
  EXPECT_EQ(hidden(page.body, "csrf_token").size(), 44u);
  EXPECT_NE(cookie.find("HttpOnly; Secure; SameSite=Strict"), std::string::npos);
  EXPECT_NE(page.body.find("127.0.0.1:53121"), std::string::npos);  // the display host
}

TEST_F(ServerTest, PagesLoadNothingFromOtherOriginsAndRunOnlyTheirOwnScript) {
  auto s = make(config());
  Req get{.method = "GET", .target = authorizeQuery()};
  const core::HandlerResponse page = s->handleAuthorize(get.view());
  ASSERT_EQ(page.status, 200);
  // The one script runs by its hash; no inline script of any other text would.
  const std::string hash = core::base64Encode(core::sha256(authorizeScript()), core::Base64::Std);
  EXPECT_EQ(page.get("Content-Security-Policy"), "default-src 'self'; script-src 'sha256-" + hash +
                                                     "'; style-src 'unsafe-inline'; img-src 'self' data:; "
                                                     "connect-src 'self'");
  // A browser hashes the exact bytes between the tags, so one added blank or line break would stop
  // the script. Hence the search for the tags together with the text.
  const std::string script = "<script>" + std::string(authorizeScript()) + "</script>";
  EXPECT_NE(page.body.find(script), std::string::npos);
  EXPECT_EQ(page.body.find("<script", page.body.find(script) + 1), std::string::npos);
  // The search above finds no script tag after this one, and this line finds none before it, so
  // the page has exactly one.
  EXPECT_EQ(page.body.find("<script"), page.body.find(script));
  // Icons are drawn in the page: no icon font, no word in their place.
  EXPECT_EQ(page.body.find("<link"), std::string::npos);
  EXPECT_EQ(page.body.find("fonts."), std::string::npos);
  // An icon font draws a symbol from a word such as key or lock. If the font failed to load, users
  // would see the word, so neither may stand alone in an element.
  EXPECT_EQ(page.body.find(">key<"), std::string::npos);
  EXPECT_EQ(page.body.find(">lock<"), std::string::npos);
  EXPECT_NE(page.body.find(R"(<div class="head"><svg class="icon")"), std::string::npos);
  EXPECT_NE(page.body.find(R"(<span class="inline-icon"><svg class="icon")"), std::string::npos);
  // The prefix reaches the script through the field, not the script's text.
  EXPECT_NE(page.body.find(R"(data-prefix="vl_")"), std::string::npos);
}

TEST_F(ServerTest, AuthorizationErrorsRedirectOnlyToAllowedAddresses) {
  Config c = config();
  // Open clients stay on, so there are two ways for an address to be allowed: by the general
  // rules, or by this entry for the client web.
  c.Clients["web"].RedirectURIs = {"https://connector.example.com/cb"};  // open clients, one pre-registered
  auto s = make(c);
  // The request has no code challenge either. The message about the response type therefore also
  // shows which of the two faults is reported first.
  const auto get = [&](const std::string& responseType, const std::string& clientId, const std::string& redirect) {
    Req r{.method = "GET",
          .target = "/oauth/authorize?response_type=" + responseType + "&client_id=" + clientId +
                    "&state=s1&redirect_uri=" + queryEscape(redirect)};
    return s->handleAuthorize(r.view());
  };

  // Before the request is known to be well formed, only a loopback or
  // pre-registered address gets the error by redirect.
  const core::HandlerResponse redirected = get("token", "c", kRedirect + "?keep=1");
  // The parameter the client already had in its address, keep=1, survives, and the new ones are
  // merged with it in alphabetical order.
  EXPECT_EQ(redirected.status, 302);
  EXPECT_EQ(redirected.get("Location"), "http://127.0.0.1:53121/callback?error=invalid_request&error_description="
                                        "response_type+must+be+code&iss=https%3A%2F%2Fmcp.example.com&keep=1&state=s1");
  EXPECT_EQ(get("bad", "web", "https://connector.example.com/cb").get("Location"),
            "https://connector.example.com/cb?error=invalid_request&error_description=response_type+must+be+code"
            "&iss=https%3A%2F%2Fmcp.example.com&state=s1");

  // Anyone's https address (open clients allow it) is no redirector: the
  // facade's own page, with a plain link the user may follow.
  for (const char* clientId : {"c", "", "web"}) {
    SCOPED_TRACE(clientId);
    const core::HandlerResponse shown = get("bad", clientId, "https://evil.example/cb");
    EXPECT_EQ(shown.status, 400);
    EXPECT_EQ(shown.get("Location"), "");
    EXPECT_EQ(shown.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(shown.get("Cache-Control"), "no-store");
    EXPECT_NE(shown.body.find("<title>Velloran API - Authorization Error</title>"), std::string::npos);
    EXPECT_NE(shown.body.find(R"(<p class="muted" id="error-description">response_type must be code</p>)"),
              std::string::npos);
    // The link is the one the client would have been redirected to, escaped for the attribute. The
    // parameters match the redirect above, so a user who follows it brings the client the same
    // error.
    EXPECT_NE(shown.body.find(R"(id="return" href="https://evil.example/cb?error=invalid_request&amp;)"
                              R"(error_description=response_type+must+be+code&amp;iss=https%3A%2F%2Fmcp.example.com&amp;)"
                              R"(state=s1")"),
              std::string::npos)
        << shown.body;
    EXPECT_NE(shown.body.find(R"(<span class="mono" id="redirect-host">evil.example</span>)"), std::string::npos);
    EXPECT_EQ(shown.body.find("http-equiv"), std::string::npos);  // never a refresh
  }
  // A native application's own scheme: the page too, with its link kept.
  const core::HandlerResponse native = get("bad", "c", "cursor://anysphere.cursor-retrieval/oauth/callback");
  EXPECT_EQ(native.status, 400);
  EXPECT_NE(native.body.find(R"(href="cursor://anysphere.cursor-retrieval/oauth/callback?error=)"), std::string::npos);

  // Two faults at once, the method plain and a script address. The address has to be judged first,
  // because the answer to the other fault would otherwise build a link to it.
  Req plainMethod{.method = "GET",
                  .target = "/oauth/authorize?response_type=code&client_id=c&code_challenge=abc&code_challenge_method="
                            "plain&redirect_uri=" + queryEscape("javascript:alert(1)")};
  const core::HandlerResponse notAllowed = s->handleAuthorize(plainMethod.view());
  EXPECT_EQ(notAllowed.status, 400);  // not allowed: JSON, no redirect, no link
  EXPECT_EQ(notAllowed.body, R"({"error":"invalid_request","error_description":"redirect_uri is not allowed"})" "\n");
  EXPECT_EQ(errorCount("/oauth/authorize", "invalid_request", "redirect_not_allowed"), 1u);
  // The address is allowed and the response type right, but without a challenge the request is not
  // well formed, so this still gives a page and not a redirect.
  EXPECT_EQ(get("code", "c", "https://evil.example/cb").status, 400);  // no challenge: the page
  EXPECT_EQ(errorCount("/oauth/authorize", "invalid_request", "challenge_invalid"), 1u);

  // The form without the cookie, or with another token: the error goes to a
  // loopback address, never to anyone's.
  const Values fields{{"response_type", "code"}, {"client_id", "c"},       {"redirect_uri", kRedirect},
                      {"api_key", kKey},         {"csrf_token", "forged"}, {"code_challenge", "abc"}};
  Req noCookie{.method = "POST", .target = "/oauth/authorize", .body = form(fields)};
  // Each request is a copy of the one before with one thing changed: first the cookie, then the
  // address. The differing answers thus come from that change.
  Req wrongCookie = noCookie;
  wrongCookie.cookie = "__csrf=other";
  Req elsewhere = wrongCookie;
  Values evilFields = fields;
  setValue(evilFields, "redirect_uri", "https://evil.example/cb");
  elsewhere.body = form(evilFields);
  for (const Req* r : {&noCookie, &wrongCookie}) {
    const core::HandlerResponse res = s->handleAuthorize(r->view());
    EXPECT_EQ(res.status, 302);
    EXPECT_NE(res.get("Location").find("error=invalid_request&error_description=CSRF+validation+failed"),
              std::string::npos);
  }
  const core::HandlerResponse forged = s->handleAuthorize(elsewhere.view());
  // The same forged form as above, but for an address that is neither loopback nor registered: 403
  // with no Location, so a form posted from elsewhere cannot use the server to send a browser on.
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.get("Location"), "");
  EXPECT_EQ(errorCount("/oauth/authorize", "invalid_request", "csrf_failed"), 3u);

  // A short key in a well-formed request: access_denied at the client,
  // wherever it is; the key is nowhere.
  for (const std::string& redirect : {kRedirect, std::string("https://client.example/cb")}) {
    SCOPED_TRACE(redirect);
    Values shortKey = fields;
    // Now the field equals the cookie, so the CSRF check passes and the length of the key is
    // reached. The order matters: a forged form learns nothing about the key it carried.
    setValue(shortKey, "csrf_token", "t");
    setValue(shortKey, "redirect_uri", redirect);
    setValue(shortKey, "api_key", std::string(31, 'k'));
    Req tooShort{.method = "POST", .target = "/oauth/authorize", .body = form(shortKey), .cookie = "__csrf=t"};
    const core::HandlerResponse denied = s->handleAuthorize(tooShort.view());
    EXPECT_EQ(denied.status, 302);
    EXPECT_TRUE(denied.get("Location").starts_with(redirect + "?error=access_denied")) << denied.get("Location");
    // The redirect address ends up in browser history and client logs, so the key must not be part
    // of the error.
    EXPECT_EQ(denied.get("Location").find(std::string(31, 'k')), std::string::npos);
  }
}

TEST_F(ServerTest, KeysWithWhiteSpaceOrControlCharactersGetNoCode) {
  // A key becomes an upstream header: a line break inside it would add
  // headers of its own. Refused on the page, where it can be pasted again.
  auto s = make(config());
  Req get{.method = "GET", .target = authorizeQuery()};
  const core::HandlerResponse page = s->handleAuthorize(get.view());
  const std::string csrf = hidden(page.body, "csrf_token");
  // In turn: CR and LF, LF alone, a tab, a no-break space in the middle, and a zero byte at the
  // end. The zero byte needs its own string, since as a literal it would end the text and add
  // nothing.
  const std::string keys[] = {kKey + "\r\nX-Injected: yes", kKey + "\nContent-Length: 0", kKey + "\tx",
                              kKey.substr(0, 16) + "\xC2\xA0" + kKey.substr(16), kKey + std::string(1, '\0')};
  for (const std::string& key : keys) {
    // The trace shows the length instead of the key, whose control characters would garble the
    // test output.
    SCOPED_TRACE(key.size());
    Values fields;
    for (const char* name : {"response_type", "client_id", "redirect_uri", "scope", "state", "code_challenge",
                             "code_challenge_method", "csrf_token"}) {
      fields.emplace_back(name, hidden(page.body, name));
    }
    fields.emplace_back("api_key", key);
    // One page serves the five attempts, so a refusal does not use up the CSRF token and the user
    // can correct the key and send the form again.
    Req post{.method = "POST", .target = "/oauth/authorize", .body = form(fields), .cookie = "__csrf=" + csrf};
    const core::HandlerResponse res = s->handleAuthorize(post.view());
    // Unlike the key that is too short, which goes to the client as a redirect, this answer stays
    // on the page with status 400.
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.get("Location"), "");
    EXPECT_NE(res.body.find("api key contains whitespace or control characters"), std::string::npos);
    EXPECT_EQ(res.body.find("ac_mcpv1."), std::string::npos);
    EXPECT_EQ(res.body.find(kKey), std::string::npos);
  }
  // One for each key above. The recorded code is access_denied although the status is 400 and no
  // client hears of it.
  EXPECT_EQ(errorCount("/oauth/authorize", "access_denied", "key_malformed"), 5u);
  EXPECT_FALSE(authorize(*s).empty());  // a clean key still gets its code
}

TEST_F(ServerTest, TokenParametersComeFromTheBodyOnly) {
  auto s = make(config());
  const std::string code = authorize(*s);
  // Everything in the address, nothing in the body: no grant at all.
  Req inQuery{.method = "POST", .target = "/oauth/token?" + form(codeGrant(code))};
  const core::HandlerResponse all = s->handleToken(inQuery.view());
  EXPECT_EQ(all.status, 400);
  EXPECT_EQ(str(json(all)["error"]), "unsupported_grant_type");
  // The verifier alone in the address is missing from the form.
  Values noVerifier = codeGrant(code);
  std::erase_if(noVerifier, [](const auto& kv) { return kv.first == "code_verifier"; });
  // The grant is complete apart from the verifier, so reading even this one field from the address
  // would turn the answer into a success.
  Req split{.method = "POST", .target = "/oauth/token?code_verifier=" + kVerifier, .body = form(noVerifier)};
  const core::HandlerResponse missing = s->handleToken(split.view());
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(str(json(missing)["error_description"]), "code, client_id, redirect_uri and code_verifier are required");
  EXPECT_EQ(token(*s, codeGrant(code)).status, 200);  // the body alone works, and the code was not used up
}

TEST_F(ServerTest, CodeExchangeAndRefreshRotation) {
  auto s = make(config());
  const std::string code = authorize(*s);
  ASSERT_TRUE(code.starts_with("ac_mcpv1.")) << code;

  // A wrong verifier does not use up the code.
  core::HandlerResponse wrong = token(*s, codeGrant(code, kVerifier + "x"));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(str(json(wrong)["error_description"]), "invalid code_verifier");

  core::HandlerResponse first = token(*s, codeGrant(code));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.get("Cache-Control"), "no-store");
  auto pair = json(first);
  EXPECT_EQ(str(pair["token_type"]), "Bearer");
  EXPECT_EQ(pair["expires_in"].as_int64(), 600);
  EXPECT_EQ(str(pair["scope"]), "mcp");
  const std::string access = str(pair["access_token"]);
  const std::string refresh = str(pair["refresh_token"]);
  // The access token contains the key in sealed form; opening it gives back what was typed into
  // the page, without a lookup in a store.
  EXPECT_EQ(*s->DecodeAccessToken(access), kKey);
  // The client id has no family of its own and the redirect is a loopback address, which gives
  // local.
  EXPECT_EQ(s->ClientFamily(access), "local");
  ASSERT_EQ(authorizations.Snapshot().size(), 1u);
  EXPECT_EQ(authorizations.Snapshot()[0].Family, "local");

  // The code once only, whatever surrounds it.
  for (const std::string& again : {code, code.substr(3), "  " + code + " "}) {
    const core::HandlerResponse replay = token(*s, codeGrant(again));
    EXPECT_EQ(replay.status, 400);
    EXPECT_EQ(str(json(replay)["error_description"]), "authorization code has already been used");
  }
  EXPECT_EQ(errorCount("/oauth/token", "invalid_grant", "code_reused"), 3u);

  // Refresh: twice within the grace, then refused; the access token as refresh is the wrong kind.
  const Values grant{{"grant_type", "refresh_token"}, {"refresh_token", refresh}};
  core::HandlerResponse r1 = token(*s, grant);
  ASSERT_EQ(r1.status, 200) << r1.body;
  EXPECT_NE(str(json(r1)["refresh_token"]), refresh);
  EXPECT_EQ(*s->DecodeAccessToken(str(json(r1)["access_token"])), kKey);
  clock.advance(30s);
  EXPECT_EQ(token(*s, grant).status, 200);
  // 30 and 31 seconds make 61 since the first refresh, one more than the grace of 60. The retry at
  // 30 seconds did not start a new period.
  clock.advance(31s);
  core::HandlerResponse reused = token(*s, grant);
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(str(json(reused)["error_description"]), "refresh token has already been used");
  EXPECT_EQ(authorizations.Snapshot()[0].Count, 1u);  // refreshes are no new authorizations

  // An access token opens with the same secret, so the kind written inside it is what keeps it
  // from being used to refresh.
  core::HandlerResponse wrongKind = token(*s, {{"grant_type", "refresh_token"}, {"refresh_token", access}});
  EXPECT_EQ(wrongKind.status, 400);
  EXPECT_EQ(errorCount("/oauth/token", "invalid_grant", "wrong_token_type"), 1u);
  // This token descends from the one just replayed, so its family has already been revoked. The
  // answer names the client all the same, which shows that the client is compared before the
  // family is looked up.
  core::HandlerResponse mismatch = token(*s, {{"grant_type", "refresh_token"},
                                              {"refresh_token", str(json(r1)["refresh_token"])},
                                              {"client_id", "someone-else"}});
  EXPECT_EQ(str(json(mismatch)["error_description"]), "refresh token does not match client");

  EXPECT_EQ(str(json(token(*s, {{"grant_type", "client_credentials"}}))["error"]), "unsupported_grant_type");
  // Runs last, so that it covers the log lines of each step above, the refusals included.
  for (const auto& line : logLines) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST_F(ServerTest, UnreachableSharedStoreRefusesCodesButKeepsLimits) {
  redis::Endpoint nowhere;
  nowhere.host = "127.0.0.1";
  nowhere.port = 1;  // nothing listens there
  // The timeout of 200 milliseconds bounds how long each attempt can hold up the test. It is set
  // before make(), which hands the store to the server.
  shared = store::Shared::Connect({.endpoint = nowhere, .timeout = std::chrono::milliseconds(200)});
  auto s = make(config());
  // Issuing a code works without the store, since the code carries its own contents. The store is
  // needed at the exchange, to record the use.
  const std::string code = authorize(*s);

  const core::HandlerResponse refused = token(*s, codeGrant(code));
  // A code whose use cannot be recorded might have been used at another replica, so it is refused.
  // The answer is 503 and not invalid_grant, because the code itself may be fine.
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(str(json(refused)["error"]), "server_error");
  EXPECT_EQ(errorCount("/oauth/token", "server_error", "store_unavailable"), 1u);
  EXPECT_EQ(errorCount("/oauth/token", "invalid_grant", "code_reused"), 0u);

  // The limits fall back to memory: the registration budget (burst 10) still holds.
  int limited = 0;
  for (int i = 0; i < 11; ++i) {
    Req reg{.method = "POST",
            .target = "/oauth/register",
            .body = R"({"redirect_uris":["http://localhost:1/cb"]})",
            .contentType = "application/json"};
    // Adds 1 for each refusal. Eleven requests against a budget of ten give exactly one, so the
    // limit was neither dropped nor made to block everyone.
    limited += s->handleRegister(reg.view()).status == 429;
  }
  EXPECT_EQ(limited, 1);
}

TEST_F(ServerTest, CodesAndTokensOfAnotherDeploymentOrPastTheirTime) {
  auto s = make(config());
  Config otherCfg = config();
  // Same issuer and clients, another secret: the seal alone separates the two deployments.
  otherCfg.EncryptionKey = std::string(40, 'o');
  auto other = make(otherCfg);
  const std::string foreign = authorize(*other);
  // Both servers write to the same recorder, so this shows that making the foreign code left no
  // error behind before the next line causes one.
  EXPECT_EQ(errorCount("/oauth/token", "invalid_grant", "code_invalid"), 0u);
  EXPECT_EQ(token(*s, codeGrant(foreign)).status, 400);
  EXPECT_EQ(errorCount("/oauth/token", "invalid_grant", "code_invalid"), 1u);
  // Its access token does not open here: a refused sealed token, never
  // taken for a raw key.
  auto otherPair = json(token(*other, codeGrant(foreign)));
  auto decoded = s->DecodeAccessToken(str(otherPair["access_token"]));
  ASSERT_FALSE(decoded);
  // Callers tell a refused sealed token from other failures by this error. Taking it for a raw key
  // would send the token on as if the user had typed it.
  EXPECT_TRUE(core::is(decoded.error(), errEnvelopeRejected()));
  EXPECT_EQ(decoded.error().text(), "oauth2 envelope rejected: invalid token");
  const std::string code = authorize(*s);
  // One second past the two minutes a code lives. The server opens the code and finds it too old,
  // hence a reason of its own and not code_invalid.
  clock.advance(2min + 1s);
  EXPECT_EQ(str(json(token(*s, codeGrant(code)))["error"]), "invalid_grant");
  EXPECT_EQ(errorCount("/oauth/token", "invalid_grant", "code_expired"), 1u);

  // A code altered in one character.
  const std::string fresh = authorize(*s);
  std::string altered = fresh;
  // Position 20 lies behind the nine characters of ac_mcpv1., inside the sealed part. The letter
  // is swapped for another from the same alphabet, so the seal fails and not the decoding.
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  EXPECT_EQ(token(*s, codeGrant(altered)).status, 400);
  EXPECT_EQ(errorCount("/oauth/token", "invalid_grant", "code_invalid"), 2u);
  EXPECT_EQ(token(*s, codeGrant(fresh)).status, 200);  // the original still works
}

TEST_F(ServerTest, RefreshGraceFollowsShortLifetimes) {
  Config c = config();
  c.RefreshTokenTTL = 40s;
  auto s = make(c);
  // The usual grace of 60 seconds would outlast a token of 40, so without a setting it becomes
  // half the lifetime.
  EXPECT_EQ(s->config().RefreshRotationGrace, core::Duration(20s));
  // A value set by the operator is not shortened in silence: 50 seconds against a lifetime of 40
  // stops the server from starting, with a message that names both.
  env["VELLORANAPI_OAUTH2_REFRESH_ROTATION_GRACE"] = "50s";
  EXPECT_EQ(NewServer(c, ServerDeps{.settings = settings()}).error().text(),
            "oauth2 refresh rotation grace must be shorter than the refresh token ttl");
}

// claimsOf(): what a token of the test configuration's server says.
TokenClaims claimsOf(const core::Clock& clock, const std::string& token) {
  TokenClaims c;
  // Decrypt() returns an error and fills c, so false means success. It uses the secret of the
  // shared test configuration and cannot open tokens of a server with another one. Prefixes may
  // stay on the token.
  EXPECT_FALSE(NewCodec(testing::enabledConfig().EncryptionKey, clock)->Decrypt(token, c));
  return c;
}

// sealed(): a token sealed as this configuration's server seals them, with
// its kind prefix: claims the facade would not make today.
std::string sealed(const core::Clock& clock, std::string_view prefix, const TokenClaims& c) {
  // The prefix stands outside the seal, so it is put in front afterwards. The kind that the server
  // trusts is the one in the claims, and callers should keep the two in agreement.
  return std::string(prefix) + *NewCodec(testing::enabledConfig().EncryptionKey, clock)->Encrypt(c);
}

TEST_F(ServerTest, ResourceIndicatorsBindCodesAndTokensToThisServer) {
  auto s = make(config());
  ASSERT_EQ(s->mcpResource(), "https://mcp.example.com/mcp");
  const std::string mine = "https://mcp.example.com/mcp";

  // The authorization request: this server's endpoint, however written, or
  // none; anything else is invalid_target, at the (loopback) client.
  const struct {
    const char* name;
    Values extra;
    const char* reason;  // "" accepted
  } authorizeCases[] = {
      {"none", {}, ""},
      {"this server's", {{"resource", mine}}, ""},
      {"case, default port, trailing slash", {{"resource", "HTTPS://MCP.Example.com:443/mcp/"}}, ""},
      {"another server", {{"resource", "https://other.example.com/mcp"}}, "resource_mismatch"},
      {"another path", {{"resource", "https://mcp.example.com/"}}, "resource_mismatch"},
      {"another port", {{"resource", "https://mcp.example.com:8443/mcp"}}, "resource_mismatch"},
      {"two values", {{"resource", mine}, {"resource", mine}}, "resource_invalid"},
      {"a fragment", {{"resource", mine + "#x"}}, "resource_invalid"},
      {"relative", {{"resource", "/mcp"}}, "resource_invalid"},
      {"empty", {{"resource", ""}}, "resource_invalid"},
  };
  for (const auto& c : authorizeCases) {
    SCOPED_TRACE(c.name);
    Req get{.method = "GET", .target = authorizeQuery("xyz", c.extra)};
    const core::HandlerResponse res = s->handleAuthorize(get.view());
    if (std::string_view(c.reason).empty()) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(hidden(res.body, "resource"), c.extra.empty() ? "" : mine);
      continue;
    }
    EXPECT_EQ(res.status, 302);
    EXPECT_TRUE(res.get("Location").starts_with(kRedirect + "?error=invalid_target&")) << res.get("Location");
    EXPECT_NE(res.get("Location").find("&iss=https%3A%2F%2Fmcp.example.com&"), std::string::npos);
  }
  // Three name another server, path or port. The four invalid ones are the doubled, the one with a
  // fragment, the relative and the empty one: those could not be compared at all.
  EXPECT_EQ(errorCount("/oauth/authorize", "invalid_target", "resource_mismatch"), 3u);
  EXPECT_EQ(errorCount("/oauth/authorize", "invalid_target", "resource_invalid"), 4u);

  // The form with another resource than its page was made for.
  Req get{.method = "GET", .target = authorizeQuery("xyz", {{"resource", mine}})};
  const core::HandlerResponse page = s->handleAuthorize(get.view());
  Values fields;
  for (const char* name : {"response_type", "client_id", "redirect_uri", "state", "code_challenge",
                           "code_challenge_method", "csrf_token"}) {
    fields.emplace_back(name, hidden(page.body, name));
  }
  fields.emplace_back("api_key", kKey);
  // The token and cookie are those of the page, so the CSRF check passes. The resource in the form
  // must be checked again, as fields can be changed between page and form.
  fields.emplace_back("resource", "https://other.example.com/mcp");
  Req post{.method = "POST", .target = "/oauth/authorize", .body = form(fields),
           .cookie = "__csrf=" + hidden(page.body, "csrf_token")};
  const core::HandlerResponse swapped = s->handleAuthorize(post.view());
  EXPECT_EQ(swapped.status, 302);
  EXPECT_TRUE(swapped.get("Location").starts_with(kRedirect + "?error=invalid_target&"));

  // Codes are sealed for this server, whether the client named it or not;
  // the token request may name it again, never another.
  const auto withResource = [](Values v, const std::string& resource) {
    v.emplace_back("resource", resource);
    return v;
  };
  const std::string named = authorize(*s, kKey, {{"resource", mine}});
  const std::string unnamed = authorize(*s);
  EXPECT_EQ(claimsOf(clock, named).Resource, mine);
  EXPECT_EQ(claimsOf(clock, unnamed).Resource, mine);
  // This and the next request fail before the code is marked as used; the exchange after them
  // succeeds with the same code, here with a slash added.
  const core::HandlerResponse elsewhere = token(*s, withResource(codeGrant(named), "https://other.example.com/mcp"));
  EXPECT_EQ(elsewhere.status, 400);
  EXPECT_EQ(str(json(elsewhere)["error"]), "invalid_target");
  // Even two equal values are refused, since a request for several resources cannot be told from a
  // mistake.
  const core::HandlerResponse twice = token(*s, withResource(withResource(codeGrant(named), mine), mine));
  EXPECT_EQ(str(json(twice)["error"]), "invalid_target");
  const core::HandlerResponse exchanged = token(*s, withResource(codeGrant(named), mine + "/"));
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;  // the refusals did not use the code up
  const core::HandlerResponse plain = token(*s, codeGrant(unnamed));
  ASSERT_EQ(plain.status, 200) << plain.body;
  for (const core::HandlerResponse* r : {&exchanged, &plain}) {
    auto pair = json(*r);
    EXPECT_EQ(claimsOf(clock, str(pair["access_token"])).Resource, mine);
    EXPECT_EQ(claimsOf(clock, str(pair["refresh_token"])).Resource, mine);
    EXPECT_EQ(*s->DecodeAccessToken(str(pair["access_token"])), kKey);
  }

  // A code for another resource (another deployment sharing the secret and
  // issuer, say) is refused, whatever the request names.
  TokenClaims foreign = claimsOf(clock, authorize(*s));
  foreign.Resource = "https://other.example.com/mcp";
  const core::HandlerResponse foreignCode = token(*s, codeGrant(sealed(clock, kPrefixCode, foreign)));
  EXPECT_EQ(str(json(foreignCode)["error"]), "invalid_target");

  // The refresh: another resource refused, this server's or none accepted.
  const std::string refresh = str(json(plain)["refresh_token"]);
  const Values grant{{"grant_type", "refresh_token"}, {"refresh_token", refresh}};
  EXPECT_EQ(str(json(token(*s, withResource(grant, "https://other.example.com/mcp")))["error"]), "invalid_target");
  EXPECT_EQ(token(*s, withResource(grant, mine)).status, 200);
  TokenClaims otherRefresh = claimsOf(clock, refresh);
  otherRefresh.Resource = "https://other.example.com/mcp";
  EXPECT_EQ(str(json(token(*s, {{"grant_type", "refresh_token"},
                                {"refresh_token", sealed(clock, kPrefixRefresh, otherRefresh)}}))["error"]),
            "invalid_target");
  // The four: the code exchanged for another resource, the code sealed for one, the refresh that
  // named one and the refresh token sealed for one. The single invalid request is the one that
  // named it twice.
  EXPECT_EQ(errorCount("/oauth/token", "invalid_target", "resource_mismatch"), 4u);
  EXPECT_EQ(errorCount("/oauth/token", "invalid_target", "resource_invalid"), 1u);

  // Tokens made before resource indicators name none: bound to this server.
  TokenClaims legacy = claimsOf(clock, refresh);
  // Clearing the three claims gives a token in the older form. It is sealed anew and so has
  // another key than the refresh token used above, which keeps it from being taken for a replay.
  legacy.Resource.clear();
  legacy.FamilyID.clear();
  legacy.FamilyStart = {};
  const core::HandlerResponse upgraded =
      token(*s, withResource({{"grant_type", "refresh_token"}, {"refresh_token", sealed(clock, kPrefixRefresh, legacy)}},
                             mine));
  ASSERT_EQ(upgraded.status, 200) << upgraded.body;
  // The new token names the resource, so an older session moves to the current form with its first
  // refresh.
  EXPECT_EQ(claimsOf(clock, str(json(upgraded)["refresh_token"])).Resource, mine);
  TokenClaims legacyAccess = claimsOf(clock, str(json(plain)["access_token"]));
  legacyAccess.Resource.clear();
  EXPECT_EQ(*s->DecodeAccessToken(sealed(clock, kPrefixAccess, legacyAccess)), kKey);

  // A bearer whose token names another resource is refused like any sealed
  // token that may not be used (the HTTP layer answers 401).
  legacyAccess.Resource = "https://other.example.com/mcp";
  auto refused = s->DecodeAccessToken(sealed(clock, kPrefixAccess, legacyAccess));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::is(refused.error(), errEnvelopeRejected()));
}

TEST_F(ServerTest, ReplayedRefreshTokenEndsItsFamily) {
  auto s = make(config());  // grace 60s
  const auto refreshWith = [&](const std::string& rt) {
    return token(*s, {{"grant_type", "refresh_token"}, {"refresh_token", rt}});
  };
  const auto rtOf = [&](const core::HandlerResponse& r) { return str(json(r)["refresh_token"]); };
  const auto errorOf = [&](const core::HandlerResponse& r) { return std::string(json(r)["error"].as_string()); };

  const std::string t1 = rtOf(token(*s, codeGrant(authorize(*s))));
  const std::string other = rtOf(token(*s, codeGrant(authorize(*s))));  // another sign-in: another family
  const TokenClaims c1 = claimsOf(clock, t1);
  EXPECT_FALSE(c1.FamilyID.empty());
  // The start of the family is the moment of the exchange and travels unchanged through each
  // refresh, as the check on the next token shows. The family's end is reckoned from it.
  EXPECT_EQ(c1.FamilyStart, clock.now());
  EXPECT_NE(claimsOf(clock, other).FamilyID, c1.FamilyID);

  const core::HandlerResponse r2 = refreshWith(t1);
  ASSERT_EQ(r2.status, 200);
  const std::string t2 = rtOf(r2);
  EXPECT_EQ(claimsOf(clock, t2).FamilyID, c1.FamilyID);
  EXPECT_EQ(claimsOf(clock, t2).FamilyStart, c1.FamilyStart);
  clock.advance(59s);
  const core::HandlerResponse retried = refreshWith(t1);  // a client retrying within the grace
  ASSERT_EQ(retried.status, 200);
  // The retry gives a second, different successor. Both t2 and t2b are now valid, which is why the
  // replay below has to end the family and not one token.
  const std::string t2b = rtOf(retried);

  clock.advance(2s);  // past the grace: the old token was copied
  const core::HandlerResponse replay = refreshWith(t1);
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(errorOf(replay), "invalid_grant");
  EXPECT_EQ(str(json(replay)["error_description"]), "refresh token has already been used");
  // Neither of these was used before. They fail because they share a family with the replayed
  // token, as the server cannot know which holder is the rightful one.
  for (const std::string& newer : {t2, t2b}) {
    const core::HandlerResponse r = refreshWith(newer);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorOf(r), "invalid_grant");
    EXPECT_EQ(str(json(r)["error_description"]), "refresh token has been revoked");
  }
  // One for each successor. The replay itself is counted under another reason.
  EXPECT_EQ(errorCount("/oauth/token", "invalid_grant", "family_revoked"), 2u);
  EXPECT_EQ(refreshWith(other).status, 200);  // the other sign-in goes on

  // A token from before families starts one named after itself, so its
  // replay ends what descends from it too.
  TokenClaims legacy = claimsOf(clock, other);
  legacy.FamilyID.clear();
  legacy.FamilyStart = {};
  legacy.IssuedAt = clock.now();
  // The altered claims give a new envelope, so the earlier use of the other token does not count
  // against this one.
  const std::string old = sealed(clock, kPrefixRefresh, legacy);
  const std::string child = rtOf(refreshWith(old));
  // Without an id in the token, the family is named by the key of the envelope, and its start is
  // taken from the time of issue. A retry of the same old token thus lands in the same family.
  EXPECT_EQ(claimsOf(clock, child).FamilyID, refreshTokenKey(old));
  EXPECT_EQ(claimsOf(clock, child).FamilyStart, legacy.IssuedAt);
  clock.advance(61s);
  EXPECT_EQ(refreshWith(old).status, 400);
  EXPECT_EQ(str(json(refreshWith(child))["error_description"]), "refresh token has been revoked");
}

TEST_F(ServerTest, RefreshTokenFamiliesEndASessionLifetimeAfterTheirSignIn) {
  Config c = config();  // refresh lifetime 24h
  // Twice the lifetime of a single refresh token, so the limit of the family can be told from that
  // of the token.
  c.RefreshFamilyTTL = 48h;
  auto s = make(c);
  const auto refreshWith = [&](const std::string& rt) {
    return token(*s, {{"grant_type", "refresh_token"}, {"refresh_token", rt}});
  };
  const core::WallTime signIn = clock.now();
  std::string rt = str(json(token(*s, codeGrant(authorize(*s))))["refresh_token"]);
  // Each refresh gives a token for the refresh lifetime from now, but never
  // past the family's end: refreshing does not slide the session.
  for (const auto want : {7h + 24h, 14h + 24h, 21h + 24h, 48h, 48h}) {
    // After 7, 14 and 21 hours the new token ends at 31, 38 and 45 hours. At 28 hours it would end
    // at 52 and is cut to 48, and at 35 hours it is cut again.
    clock.advance(7h);
    const core::HandlerResponse r = refreshWith(rt);
    ASSERT_EQ(r.status, 200) << r.body;
    // The next round must use the new token: the old one is far beyond its grace by then, and
    // using it again would revoke the family.
    rt = str(json(r)["refresh_token"]);
    EXPECT_EQ(claimsOf(clock, rt).ExpiresAt, signIn + want);
  }
  // The clock stands at 35 hours, so this makes 48 hours and a second. The token's own end was cut
  // to the family's end, hence the reason refresh_expired.
  clock.advance(13h + 1s);  // 48h and a second after the sign-in
  EXPECT_EQ(str(json(refreshWith(rt))["error"]), "invalid_grant");
  EXPECT_EQ(errorCount("/oauth/token", "invalid_grant", "refresh_expired"), 1u);

  // A token whose own end lies later (a longer lifetime when it was made)
  // still ends with its family.
  TokenClaims stretched = claimsOf(clock, str(json(token(*s, codeGrant(authorize(*s))))["refresh_token"]));
  // The start lies 48 hours and a second back while the token itself has two days left. Its own
  // expiry passes, so the family's end has to be checked separately, and it is counted under a
  // reason of its own.
  stretched.FamilyStart = clock.now() - 48h - 1s;
  stretched.ExpiresAt = clock.now() + 48h;
  const core::HandlerResponse ended = refreshWith(sealed(clock, kPrefixRefresh, stretched));
  EXPECT_EQ(str(json(ended)["error"]), "invalid_grant");
  EXPECT_EQ(errorCount("/oauth/token", "invalid_grant", "family_expired"), 1u);
}

}  // namespace
}  // namespace velloran::oauth2
