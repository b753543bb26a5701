// File: http/endpoints.hpp
//
// The operational and discovery endpoints beside /mcp: liveness, readiness
// and health probes, the site icon, the server card, the app-verification
// token, and the two values that identify a running instance (its build
// revision and its configuration fingerprint).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "http/exchange.hpp"
#include "http/server_options.hpp"
#include "store/shared.hpp"

namespace velloran::mcp {
class Server;
}

namespace velloran::http {

using ReadyFlag = std::shared_ptr<std::atomic<bool>>;

// HealthHandler(): status, version, uptime, readiness, commit,
// configuration fingerprint and the shared store's state ("memory" without
// `shared`, else "redis: up" or "redis: down") as JSON; 200 even while not
// ready, and whatever Redis' state.
Handler HealthHandler(std::string version, core::WallTime start, ReadyFlag ready, std::string revision,
                      std::string fingerprint, const core::Clock& clock = core::systemClock(),
                      store::SharedPtr shared = nullptr);
// LivenessHandler(): "OK".
Handler LivenessHandler();
// ReadinessHandler(): "READY" (200) or "NOT READY" (503).
Handler ReadinessHandler(ReadyFlag ready);

// buildCommit(): 12 characters of the source revision this binary was built
// from ("unknown" when it was built outside a repository) and whether the
// working tree had uncommitted changes.
std::pair<std::string, bool> buildCommit();

// configFingerprint(): 12 hex digits that agree between two instances exactly
// when their listed settings (and their OAuth2 secret, if any) agree.
std::string configFingerprint(const ServerOptions& opts, std::string_view rootRedirect,
                              std::string_view trustProxyHeader);

// faviconHandler(): the built-in icon (GET, HEAD, OPTIONS).
Handler faviconHandler();
// faviconBytes(): the icon file.
std::string_view faviconBytes();

// buildServerCard(): the server card JSON, listing every tool through an
// in-process client.
core::Result<std::string> buildServerCard(const core::Context& ctx, std::shared_ptr<const mcp::Server> server,
                                          bool oauth2Enabled, std::string_view documentationURL);
// serverCardHandler(): serves the card with an entity tag and a gzip copy.
Handler serverCardHandler(std::string cardJson);
// etagMatch(): weak comparison of If-None-Match with the tag.
bool etagMatch(std::string_view ifNoneMatch, std::string_view tag);
// acceptsGzip(): whether Accept-Encoding allows gzip.
bool acceptsGzip(std::string_view acceptEncoding);

// openAIAppsChallengeHandler(): the app directory's verification token
// (404 when none is configured).
Handler openAIAppsChallengeHandler(std::string token);

// methodNotAllowed(): 405 with Allow and "method not allowed".
void methodNotAllowed(Response& res, std::string_view allow);

}  // namespace velloran::http
