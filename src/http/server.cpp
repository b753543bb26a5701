/*
 * Builds the handler that answers each HTTP exchange, with an exact-path router at its core.
 * buildHandler creates the MCP transport, wraps it layer by layer from the inside out, registers
 * the routes, then wraps the router itself, so a request to /mcp meets the access log first and
 * the transport last. Registration has to end before the sockets are served, since the route table
 * has no lock. The transport is shared with the returned BuiltHandler, so that the run can shut it
 * down on its own.
 */
#include "http/server.hpp"

#include "core/defaults.hpp"
#include "core/log.hpp"
#include "core/text_format.hpp"
#include "http/hosted.hpp"
#include "http/metrics.hpp"
#include "http/middlewares.hpp"
#include "mcp/server.hpp"

namespace velloran::http {

namespace {

// One budget for the whole card exchange, not for each page of tools; when it runs out, start-up
// fails.
constexpr auto kServerCardDeadline = std::chrono::seconds(15);

}  // namespace

// The table is shared with the handlers made from it, so they stay valid after the Router, a local
// of buildHandler, is gone.
Router::Router() : table_(std::make_shared<Table>()) {}

// A second registration of the same path replaces the first without an error, so the order of
// registration decides which handler stays.
void Router::handle(std::string path, Handler h) { table_->routes[std::move(path)] = std::move(h); }

void Router::fallback(Handler h) { table_->fallback = std::move(h); }

bool Router::has(std::string_view path) const { return table_->routes.contains(std::string(path)); }

Handler Router::handler() const {
  return [table = table_](Exchange& ex) {
    // The match is on the whole path: "/mcp/" does not find "/mcp" and goes to the fallback.
    const auto it = table->routes.find(std::string(ex.path()));
    if (it != table->routes.end()) return it->second(ex);
    if (table->fallback) return table->fallback(ex);
    setPlain(ex.res, status::not_found, "404 page not found\n");
  };
}

Handler mcpHandler(std::shared_ptr<mcp::StreamableHttp> transport) {
  return [transport = std::move(transport)](Exchange& ex) {
    // The method is a view into ex.req and the header function holds a reference to ex, so neither
    // may be used once the exchange is gone.
    const core::HandlerRequest req{
        .method = std::string_view(ex.req.method_string().data(), ex.req.method_string().size()),
        .header = [&ex](std::string_view name) { return ex.header(name); },
        .body = ex.req.body(),
        .bodyTooLarge = ex.bodyTooLarge,
    };
    transport->serve(ex.ctx, req, ex.defer());
    ex.deferred = true;
  };
}

core::Result<BuiltHandler> buildHandler(std::shared_ptr<mcp::Server> server, const ServerOptions& opts,
                                        ReadyFlag ready, core::WallTime start, const RunHooks& hooks) {
  BuiltHandler built;
  // 1-2. The MCP transport, stateless, with the body limit.
  built.maxBodyBytes = opts.MaxBodyBytes;
  // The same limit goes to the transport, the request guard and, through BuiltHandler, the
  // listener; change it in one place only and they disagree on what is too large.
  built.transport = std::make_shared<mcp::StreamableHttp>(server, mcp::HttpTransportOptions{.maxBodyBytes = built.maxBodyBytes});

  // 3. The OAuth2 facade.
  OAuth2Facade facade;
  // With OAuth2 off the facade stays empty, so each later use of its functions is behind Enabled
  // or a test for an empty function.
  if (opts.OAuth2.Enabled) {
    if (!hooks.oauth2) {
      return core::Wrap("create oauth2 server",
                        core::Error::New("the OAuth2 facade is not available in this build yet"));
    }
    auto made = hooks.oauth2(opts);
    if (!made) return core::Wrap("create oauth2 server", made.error());
    facade = std::move(*made);
    core::logf("OAuth2 mode enabled: issuer={} access_ttl={} refresh_ttl={}", opts.OAuth2.Issuer,
               core::formatDuration(opts.OAuth2.AccessTokenTTL), core::formatDuration(opts.OAuth2.RefreshTokenTTL));
  }

  // 4. The inner MCP handler, and hosted mode's layers, from the inside out.
  Handler inner = mcpHandler(built.transport);
  // Each step wraps the one before, so requests run through them in reverse: token extraction,
  // client family, rate limit, caller session, transport. The limit is per key, hence extraction
  // must stay outside it.
  if (opts.Hosted) {
    core::logLine("Hosted mode enabled: Will extract API tokens from Authorization headers");
    inner = callerSessionMiddleware(std::move(inner));
    // A null limiter adds no layer at all.
    if (auto limiter = newMCPRateLimiter(opts.MCPRatePerMin)) {
      inner = rateLimitMiddleware(std::move(inner), sharedMCPRateLimiter(std::move(limiter), opts.Shared));
    }
    if (opts.OAuth2.Enabled) inner = clientFamilyMiddleware(facade.clientFamily, std::move(inner));
    inner = ExtractTokenFromRequest(opts.OAuth2.Enabled ? facade.decodeAccessToken : auth::AccessTokenDecoder(),
                                    opts.OAuth2.Issuer, std::move(inner));
  }

  // 5. Where "/" and unknown paths are sent.
  std::string rootRedirect = opts.RootRedirect;
  // Settled here because the fallback, the fingerprint and the server card all take the final
  // value.
  if (rootRedirect.empty()) {
    rootRedirect = std::string(defaults::kRootRedirect);
    core::logf("Using default root homepage redirect: {} (set VELLORANAPI_ROOT_HOMEPAGE_REDIRECTION to override)",
               core::quote(rootRedirect));
  }

  // 6. Router, metrics, fingerprint, the routes.
  Router router;
  const auto [revision, modified] = buildCommit();
  Metrics::Options mo;
  mo.version = opts.Version;
  mo.revision = revision;
  mo.modified = modified;
  mo.start = start;
  mo.shared = opts.Shared;
  if (facade.errorSeries) mo.oauthErrors = facade.errorSeries;
  auto metrics = std::make_shared<Metrics>(std::move(mo));
  const std::string fingerprint =
      configFingerprint(opts, rootRedirect, opts.OAuth2Settings.trustProxyHeader);

  // "/" has no route of its own in this function and lands here too. A 307 makes the client repeat
  // its method and body at the new place.
  router.fallback([rootRedirect](Exchange& ex) {
    ex.res.result(status::temporary_redirect);
    ex.res.set(field::location, rootRedirect);
  });
  router.handle("/favicon.ico", faviconHandler());
  router.handle("/health", HealthHandler(opts.Version, start, ready, revision, fingerprint, core::systemClock(), opts.Shared));
  router.handle("/live", LivenessHandler());
  router.handle("/ready", ReadinessHandler(ready));
  router.handle("/metrics", [metrics](Exchange& ex) { metrics->handler()(ex); });
  router.handle("/.well-known/openai-apps-challenge",
                openAIAppsChallengeHandler(opts.OpenAIAppsChallenge));
  // These come after the fixed routes and before the card and /mcp: a facade route with the path
  // of a fixed one would replace it, while the card and /mcp would replace a facade route.
  if (opts.OAuth2.Enabled && facade.registerRoutes) facade.registerRoutes(router);

  // 7. The server card (hosted mode).
  if (opts.Hosted) {
    // The context starts from background(), so a stop request does not cut the build short; only
    // the deadline does.
    auto [ctx, cancel] = core::Context::background().withTimeout(kServerCardDeadline);
    auto card = buildServerCard(ctx, server, opts.OAuth2.Enabled, rootRedirect);
    cancel();
    if (!card) return core::Wrap("build MCP server card", card.error());
    router.handle("/.well-known/mcp/server-card.json", serverCardHandler(std::move(*card)));
  }

  // 8. /mcp: CORS around the request guard around the MCP handler. Without
  // hosted mode every caller spends the server's own key: only loopback
  // hosts and origins may reach it.
  Handler mcpRoute = corsMiddleware(requestGuardMiddleware(std::move(inner), built.maxBodyBytes));
  // Added last and so outermost on this route: host and origin are judged before CORS or the guard
  // sees the request, preflights included.
  if (!opts.Hosted) {
    mcpRoute = localOriginMiddleware(LocalOrigins::of(opts.AllowedHosts), std::move(mcpRoute));
  }
  router.handle("/mcp", std::move(mcpRoute));

  // 9. Metrics, security headers, access log, from the inside out.
  Handler counted = [metrics, counted = metrics->middleware(router.handler())](Exchange& ex) { counted(ex); };
  // These layers go around the router, not around single routes, so redirects from the fallback
  // are counted, given headers and logged as well.
  built.root = LoggingMiddleware(securityHeadersMiddleware(std::move(counted)));
  return built;
}

}  // namespace velloran::http
