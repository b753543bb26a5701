// The request middlewares, each on a table of requests.
#include <gtest/gtest.h>

#include "app/settings.hpp"
#include "callctx/values.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "http/hosted.hpp"
#include "http/middlewares.hpp"
#include "support.hpp"

namespace velloran::http {
namespace {

using testing::exchange;
using testing::header;
using testing::LogCapture;
using testing::Recorder;

// 36 characters long: 4 for the prefix and 32 after it. The bearer test relies on this length in
// its log lines and cuts the key to 31 to make it too short.
const std::string kKey = "sim-0123456789abcdef0123456789abcdef";

// The message holds a quote, a backslash and a newline, each of which must be escaped for the body
// to stay valid JSON. The raw string on the expected side shows the escapes as they are sent.
TEST(WriteJSONRPCError, ExactBody) {
  Response res;
  writeJSONRPCError(res, status::bad_request, -32600, "say \"no\"\\\n");
  EXPECT_EQ(res.result(), status::bad_request);
  EXPECT_EQ(header(res, "Content-Type"), "application/json");
  EXPECT_EQ(res.body(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"say \"no\"\\\n"}})");
}

// The headers are written before the handler is called, so a handler can replace one with its own
// value, as with Referrer-Policy here. Written afterwards, they would overwrite the handler's
// choice.
TEST(SecurityHeaders, SetBeforeTheHandlerWhichMayChangeThem) {
  Exchange ex = exchange(verb::get, "/nowhere");
  securityHeadersMiddleware([](Exchange& e) { e.res.set("Referrer-Policy", "origin"); })(ex);
  EXPECT_EQ(header(ex.res, "Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
  EXPECT_EQ(header(ex.res, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(ex.res, "X-Frame-Options"), "DENY");
  EXPECT_EQ(header(ex.res, "Referrer-Policy"), "origin");
}

// OPTIONS is answered with 204 here and never reaches the next handler, with or without an Origin.
// A request without an Origin gets no CORS headers at all.
TEST(Cors, EchoesOriginAndAnswersPreflight) {
  struct Case {
    const char* name;
    verb method;
    std::string origin;
    bool wantNext;
    status want;
  };
  const Case cases[] = {
      {"POST with origin", verb::post, "https://any.example", true, status::ok},
      {"POST without origin", verb::post, "", true, status::ok},
      {"preflight", verb::options, "https://any.example", false, status::no_content},
      {"OPTIONS without origin", verb::options, "", false, status::no_content},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder next;
    Exchange ex = c.origin.empty() ? exchange(c.method, "/mcp") : exchange(c.method, "/mcp", {{"Origin", c.origin}});
    corsMiddleware(next.handler())(ex);
    EXPECT_EQ(next.calls, c.wantNext ? 1 : 0);
    EXPECT_EQ(ex.res.result(), c.want);
    // The origin is echoed rather than answered with "*", so the response differs by caller. Vary:
    // Origin keeps a cache from giving one site the answer made for another.
    EXPECT_EQ(header(ex.res, "Access-Control-Allow-Origin"), c.origin);
    EXPECT_EQ(header(ex.res, "Vary"), c.origin.empty() ? "" : "Origin");
    if (!c.origin.empty()) {
      EXPECT_EQ(header(ex.res, "Access-Control-Allow-Headers"),
                "Authorization, Content-Type, Accept, Mcp-Session-Id, Mcp-Protocol-Version, Mcp-Method, Mcp-Name");
      EXPECT_EQ(header(ex.res, "Access-Control-Max-Age"), "600");
      // Without this header a browser will not let a page read an answer to a request it sent with
      // credentials such as cookies.
      EXPECT_EQ(header(ex.res, "Access-Control-Allow-Credentials"), "");
    }
  }
}

// The guard looks past leading blanks for an opening bracket. The search is bounded: behind 65
// spaces the array goes on to the next handler like any other body, and so does an empty body.
TEST(RequestGuard, RefusesBatchesOnly) {
  struct Case {
    const char* name;
    std::string body;
    bool wantNext;
  };
  const Case cases[] = {
      {"object", R"({"jsonrpc":"2.0"})", true},
      {"batch after blanks", "\n  \t\r[{}]", false},
      {"batch", "[]", false},
      {"array past 64 blanks", std::string(65, ' ') + "[]", true},
      {"empty body", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder next;
    Exchange ex = exchange(verb::post, "/mcp", {}, c.body);
    requestGuardMiddleware(next.handler(), 1024)(ex);
    EXPECT_EQ(next.calls, c.wantNext ? 1 : 0);
    if (c.wantNext) {
      EXPECT_EQ(next.body, c.body);  // byte for byte
    } else {
      EXPECT_EQ(ex.res.result(), status::bad_request);
      EXPECT_EQ(ex.res.body(),
                R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"JSON-RPC batch requests are not supported by this server; send a single request object"}})");
    }
  }
}

// The guard does not answer an oversized body itself. It marks the exchange, hands on an empty
// body instead of the 2000 bytes and asks for the connection to be closed, so a later handler has
// to check bodyTooLarge before it reads the body.
TEST(RequestGuard, BodyOverTheLimitGoesOnMarkedAndClosesTheConnection) {
  Recorder next;
  Exchange ex = exchange(verb::post, "/mcp", {}, std::string(2000, 'x'));
  requestGuardMiddleware(next.handler(), 1024)(ex);
  EXPECT_EQ(next.calls, 1);
  EXPECT_TRUE(ex.bodyTooLarge);
  EXPECT_TRUE(ex.closeAfter);
  EXPECT_EQ(next.body, "");

  // A limit of 0 turns the check off: the same 2000 bytes pass unmarked.
  Exchange unlimited = exchange(verb::post, "/mcp", {}, std::string(2000, 'x'));
  requestGuardMiddleware(next.handler(), 0)(unlimited);
  EXPECT_FALSE(unlimited.bodyTooLarge);
}

// The session id seen by later handlers is the SHA-256 of the key in hex, followed by a dash and
// the client's own id if it sent one. Two callers who both send "abc" therefore end up in
// different sessions.
TEST(CallerSession, ScopesSessionsByKeyAndAcknowledgesStatelessCancels) {
  const std::string cancel = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})";
  const std::string scope = core::sha256Hex(kKey);
  struct Case {
    const char* name;
    std::string key, version, session, body;
    bool wantNext;
    std::string wantSession;
  };
  // A cancel notification without a session is acknowledged with 202 and an empty body when the
  // protocol version is 2026-07-28 or later. With 2025-11-25 the same body goes on to the handler
  // under the caller's scope. Without a key the session id is left as it came.
  const Case cases[] = {
      {"no key: unchanged", "", "", "abc", "{}", true, "abc"},
      {"bare scope", kKey, "", "", "{}", true, scope},
      {"scope and session", kKey, "2025-11-25", "abc", "{}", true, scope + "-abc"},
      {"stateless cancel acknowledged", kKey, "2026-07-28", "", cancel, false, ""},
      {"later version too", kKey, "2027-01-01", "", cancel, false, ""},
      {"handshake-era cancel passes", kKey, "2025-11-25", "", cancel, true, scope},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder next;
    Exchange ex = exchange(verb::post, "/mcp", {}, c.body);
    // An empty cell means that the header is absent, not that it is sent blank.
    if (!c.version.empty()) ex.req.set("Mcp-Protocol-Version", c.version);
    if (!c.session.empty()) ex.req.set("Mcp-Session-Id", c.session);
    // The key is read from the context and not from the Authorization header, so this middleware
    // has to run after the one that stores the token there.
    if (!c.key.empty()) ex.ctx = callctx::WithToken(ex.ctx, c.key);
    callerSessionMiddleware(next.handler())(ex);
    EXPECT_EQ(next.calls, c.wantNext ? 1 : 0);
    if (c.wantNext) {
      EXPECT_EQ(next.sessionId, c.wantSession);
    } else {
      EXPECT_EQ(ex.res.result(), status::accepted);
      EXPECT_EQ(ex.res.body(), "");
    }
  }
}

// This middleware only adds information: the next handler runs once in every row, also when the
// token is unknown, and the family is then empty.
TEST(ClientFamily, TagsTheContextFromTheToken) {
  const FamilyLookup lookup = [](std::string_view token) { return token == "sealed-token" ? "claude" : ""; };
  struct Case {
    const char* name;
    std::string authorization, want;
  };
  // The scheme name is matched in any case, and blanks before, between and after the parts are
  // dropped before the token is looked up.
  const Case cases[] = {
      {"bearer token", "Bearer sealed-token", "claude"},
      {"any case, blanks", "  bEaReR   sealed-token ", "claude"},
      {"raw key", "Bearer " + kKey, ""},
      {"no header", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder next;
    Exchange ex = exchange(verb::post, "/mcp", {{"Authorization", c.authorization}});
    clientFamilyMiddleware(lookup, next.handler())(ex);
    EXPECT_EQ(next.calls, 1);
    EXPECT_EQ(callctx::ClientFamilyFromContext(next.ctx), c.want);
  }
}

TEST(LocalOrigin, OnlyLoopbackHostsAndOrigins) {
  struct Case {
    const char* name;
    std::vector<std::string> setting;
    std::string host, origin;
    bool wantNext;
  };
  // The name must match as a whole, ignoring case and port, so "127.0.0.1.nip.io" is refused.
  // Values with user information, a path, percent escapes or a port above 65535 are refused rather
  // than repaired. A missing Origin is accepted, a missing Host is not. The setting names further
  // hosts, and "*" turns the check off.
  const Case cases[] = {
      {"localhost with port", {}, "localhost:3000", "", true},
      {"127.0.0.1", {}, "127.0.0.1", "", true},
      {"[::1] with port", {}, "[::1]:8080", "", true},
      {"upper case", {}, "LOCALHOST:1", "", true},
      {"loopback origin", {}, "localhost:3000", "http://localhost:5173", true},
      {"foreign host", {}, "evil.example.com", "", false},
      {"foreign host with port", {}, "evil.example.com:3000", "", false},
      {"dotted prefix host", {}, "127.0.0.1.nip.io:3000", "", false},
      {"no host", {}, "", "", false},
      {"foreign origin", {}, "localhost:3000", "https://evil.example.com", false},
      {"dotted prefix origin", {}, "localhost:3000", "http://127.0.0.1.evil.example", false},
      {"null origin", {}, "localhost:3000", "null", false},
      {"origin with path", {}, "localhost:3000", "http://localhost/x", false},
      {"IPv6 loopback origin", {}, "[::1]:3000", "http://[::1]:3000", true},
      {"origin of another scheme", {}, "localhost:3000", "file://localhost", false},
      {"user information in host", {}, "evil.example.com@localhost", "", false},
      {"path in host", {}, "localhost/x", "", false},
      {"bad port in host", {}, "localhost:99999", "", false},
      {"percent-escaped host", {}, "%6cocalhost", "", false},
      {"user information in origin", {}, "localhost:3000", "http://evil.example.com@localhost", false},
      {"listed host", {"mcp.internal", "other"}, "MCP.internal:443", "https://mcp.internal", true},
      {"unlisted host", {"mcp.internal"}, "other.internal", "", false},
      {"check off", {"*"}, "evil.example.com", "https://evil.example.com", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Recorder next;
    Exchange ex = exchange(verb::post, "/mcp");
    if (!c.host.empty()) ex.req.set("Host", c.host);
    if (!c.origin.empty()) ex.req.set("Origin", c.origin);
    localOriginMiddleware(LocalOrigins::of(c.setting), next.handler())(ex);
    EXPECT_EQ(next.calls, c.wantNext ? 1 : 0);
    if (!c.wantNext) {
      EXPECT_EQ(ex.res.result(), status::forbidden);
      // Only the start of the message is compared, since the rest may depend on the reason. Each
      // refusal must also leave exactly one log line.
      EXPECT_NE(ex.res.body().find(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Forbidden: )"),
                std::string::npos)
          << ex.res.body();
      ASSERT_EQ(log.lines().size(), 1u);
    }
  }
}

// The line is written by a finisher, after the response is known. The second half shows that the
// finisher is registered before the handler is called: the exception leaves the middleware, and
// running the finishers still writes the line.
TEST(LoggingMiddleware, OneLinePerRequestAlsoWhenTheHandlerThrows) {
  LogCapture log;
  Exchange ex = exchange(verb::get, "/he\"alth?x=1");
  LoggingMiddleware([](Exchange& e) { e.res.result(status::ok); })(ex);
  runFinishers(ex);
  Exchange crash = exchange(verb::post, "/mcp", {{"User-Agent", "node"}});
  EXPECT_THROW(LoggingMiddleware([](Exchange&) { throw std::runtime_error("kaput"); })(crash), std::runtime_error);
  runFinishers(crash);  // what the server does after a crash
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The quote in the path is escaped so that it cannot end the quoted field, the query string is
  // left out, and a missing user agent is shown as "(none)".
  EXPECT_TRUE(lines[0].starts_with(R"x("GET" "/he\"alth" (user-agent="(none)" remote-addr="127.0.0.1:40000" duration=")x"))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with(R"x("POST" "/mcp" (user-agent="node" remote-addr="127.0.0.1:40000" duration=")x"))
      << lines[1];
}

// Whether a line is written at warn level depends on the status: 200 and 307 stay silent, 403 and
// 502 are logged.
TEST(LoggingMiddleware, AtWarnOnlyRefusedAndFailedRequestsWrite) {
  LogCapture log;
  core::setLogOptions({core::LogLevel::warn, core::LogFormat::text});
  for (const status st : {status::ok, status::temporary_redirect, status::forbidden, status::bad_gateway}) {
    Exchange ex = exchange(verb::get, "/health");
    LoggingMiddleware([st](Exchange& e) { e.res.result(st); })(ex);
    runFinishers(ex);
  }
  // Puts the default options back, so that the warn level does not carry over into later tests.
  core::setLogOptions({});
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);  // 403 and 502
  for (const auto& l : lines) EXPECT_TRUE(l.starts_with(R"x("GET" "/health" (user-agent="(none)")x")) << l;
}

TEST(RateLimit, OneKeyRefusedWhileAnotherPasses) {
  // 300 a minute is a refill of 5 a second, and 600 is the burst: a new key can send 600 requests
  // at once before it is refused.
  auto limiter = std::shared_ptr<ratelimit::Limiter>(ratelimit::NewPerMinute(300, 600));
  Recorder next;
  const Handler h = rateLimitMiddleware(next.handler(), limiter);
  const auto send = [&](const std::string& key) {
    Exchange ex = exchange(verb::post, "/mcp");
    if (!key.empty()) ex.ctx = callctx::WithToken(ex.ctx, key);
    h(ex);
    return ex;
  };
  for (int i = 0; i < 600; ++i) ASSERT_EQ(send(kKey).res.result(), status::ok) << i;
  const Exchange refused = send(kKey);
  EXPECT_EQ(refused.res.result(), status::too_many_requests);
  // At 5 a second the next request is allowed after 0.2 s. The header counts whole seconds, so 1
  // is the smallest wait it can ask for.
  EXPECT_EQ(header(refused.res, "Retry-After"), "1");
  EXPECT_EQ(refused.res.body(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"rate limit exceeded for this token; please retry after the Retry-After interval"}})");
  EXPECT_EQ(send(kKey + "-other").res.result(), status::ok);
  EXPECT_EQ(send("").res.result(), status::ok);  // no key: not limited here
  // 600 accepted requests, one for the other key and one without a key; the refused one never got
  // here. The limiter holds an entry for each of the two keys and none for the request without
  // one.
  EXPECT_EQ(next.calls, 602);
  EXPECT_EQ(limiter->size(), 2u);
}

TEST(RateLimit, SettingAndDefault) {
  struct Case {
    const char* name;
    std::string value;
    bool wantLimiter;
    double wantPerSec;
    bool wantWarning;
  };
  // The rate is the setting divided by 60: 120 gives 2 a second and the default 300 gives 5. An
  // empty value counts as unset and causes no warning, while a negative or unreadable one falls
  // back to the default with a warning. Zero yields a null limiter, so callers have to check the
  // pointer.
  const Case cases[] = {
      {"unset", "", true, 5, false},
      {"120", "120", true, 2, false},
      {"off", "0", false, 0, false},
      {"negative", "-5", true, 5, true},
      {"not a number", "x", true, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ServerOptions opts;
    opts.Hosted = true;
    const auto err = app::resolveHTTPSettings(
        [&](std::string_view name) -> std::optional<std::string> {
          // The other settings are reported as unset, so the one log line counted below can only
          // come from this setting.
          if (name != "VELLORANAPI_MCP_RATE_LIMIT_PER_MIN") return std::nullopt;
          return c.value;
        },
        opts);
    ASSERT_FALSE(err) << err.text();
    auto l = newMCPRateLimiter(opts.MCPRatePerMin);
    ASSERT_EQ(l != nullptr, c.wantLimiter);
    if (l) {
      EXPECT_DOUBLE_EQ(l->ratePerSec(), c.wantPerSec);
    }
    if (c.wantWarning) {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0], "invalid VELLORANAPI_MCP_RATE_LIMIT_PER_MIN=\"" + c.value + "\"; using default 300");
    }
  }
}

TEST(Bearer, AcceptsTheKeyOrAnswers401) {
  struct Case {
    const char* name;
    std::string authorization, issuer;
    bool wantNext;
    std::string wantBody, wantChallenge, wantLog;
  };
  const std::string needs =
      "This MCP server requires an API token in the Authorization header to work. Please add the token to the "
      "Authorization header and try again.";
  const Case cases[] = {
      {"raw key", kKey, "", true, "", "", "valid token accepted (length=36)"},
      {"bearer key", "Bearer " + kKey, "", true, "", "", "valid token accepted (length=36)"},
      {"no header, no issuer", "", "", false,
       R"({"error":"missing_api_key","error_description":"No API key was presented. )" + needs + "\"}\n", "", ""},
      {"no header, issuer", "", "https://mcp.example.com//", false,
       R"({"error":"invalid_token","error_description":"No API key was presented. )" + needs + "\"}\n",
       R"(Bearer realm="mcp", error="invalid_token", error_description="missing or invalid bearer token", authorization_uri="https://mcp.example.com/oauth/authorize", resource_metadata="https://mcp.example.com/.well-known/oauth-protected-resource")",
       ""},
      {"short key", "Bearer " + kKey.substr(0, 31), "", false,
       R"({"error":"malformed_api_key","error_description":"The presented API key is empty, too short, or contains whitespace/control characters. )" +
           needs + "\"}\n",
       "", "invalid token received (length=31)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Recorder next;
    // A row without a value sends no Authorization header at all, which is a different case from a
    // key that is present but malformed.
    Exchange ex = c.authorization.empty() ? exchange(verb::post, "/mcp")
                                          : exchange(verb::post, "/mcp", {{"Authorization", c.authorization}});
    ExtractTokenFromRequest(nullptr, c.issuer, next.handler())(ex);
    EXPECT_EQ(next.calls, c.wantNext ? 1 : 0);
    if (c.wantNext) {
      EXPECT_EQ(callctx::TokenFromContext(next.ctx), kKey);
    } else {
      EXPECT_EQ(ex.res.result(), status::unauthorized);
      EXPECT_EQ(ex.res.body(), c.wantBody);
      EXPECT_EQ(header(ex.res, "WWW-Authenticate"), c.wantChallenge);
      EXPECT_EQ(header(ex.res, "Content-Type"), "application/json");
    }
    const auto lines = log.lines();
    // A missing key is answered without a log line; accepted and malformed keys each write one.
    if (c.wantLog.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.wantLog);
    }
    // Log lines carry the length of a key and never the key itself. This search looks for the full
    // key, so for the shortened one it is the exact comparison above that proves it.
    for (const auto& l : lines) EXPECT_EQ(l.find(kKey), std::string::npos);
  }
}

}  // namespace
}  // namespace velloran::http
