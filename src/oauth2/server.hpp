// File: oauth2/server.hpp
//
// Server: the OAuth2 facade of hosted mode. MCP clients that only speak
// OAuth discover it, register, send the user to a page where they paste their
// API key once, and then use access tokens that carry the key, rotated by
// refresh tokens. Codes and tokens are sealed envelopes (oauth2/crypto.hpp);
// the server keeps only the used-code and refresh-use stores and the rate
// limits, all in memory.
//
//   auto server = oauth2::NewServer(cfg, {.settings = settings});  // validates
//   for (auto& route : (*server)->RegisterRoutes(ctx)) router.handle(route.path, ...);
//   auto key = (*server)->DecodeAccessToken(bearer);      // for the MCP endpoint
//
// The HTTP layer adapts its requests to core::HandlerRequest and writes out
// the core::HandlerResponse it gets back (core/handler_message.hpp), so this
// folder stays free of the socket library. All handlers are safe from any
// thread.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/handler_message.hpp"
#include "oauth2/client_metadata.hpp"
#include "oauth2/config.hpp"
#include "oauth2/crypto.hpp"
#include "oauth2/error_metrics.hpp"
#include "oauth2/form.hpp"
#include "oauth2/nonce.hpp"
#include "oauth2/refreshuse.hpp"
#include "ratelimit/limiter.hpp"
#include "store/shared.hpp"
#include "store/stores.hpp"

namespace velloran::toolmetrics {
class FamilyRecorder;
}

namespace velloran::oauth2 {

using RouteHandler = std::function<core::HandlerResponse(const core::HandlerRequest&)>;
struct Route {
  std::string path;
  RouteHandler handler;  // answers 405 itself for other methods
};

// AddressPrefix: an address range with its host bits cleared; IPv4 ranges
// are held as IPv4-mapped IPv6 and match IPv4 addresses only.
struct AddressPrefix {
  std::array<unsigned char, 16> addr{};
  bool v4 = false;
  int bits = 0;  // over the 16 bytes (an IPv4 /8 is 96 + 8)
  bool contains(std::string_view address) const;
};

// parseAIPlatformPrefixes(): "none" (any case) gives no ranges; otherwise the
// comma-separated CIDR prefixes, each reduced to its network address.
core::Result<std::vector<AddressPrefix>> parseAIPlatformPrefixes(std::string_view text);

// defaultAIPlatformPrefixes(): the AI platforms' range, 160.79.104.0/21.
std::vector<AddressPrefix> defaultAIPlatformPrefixes();

// Settings: the facade's tunables beside its Config, read once at start-up
// (app/settings.cpp); the defaults are those of an unset environment.
struct Settings {
  std::optional<core::Duration> refreshRotationGrace;  // replaces Config::RefreshRotationGrace
  std::optional<core::Duration> sessionTTL;            // replaces Config::RefreshFamilyTTL
  std::vector<AddressPrefix> aiPlatform = defaultAIPlatformPrefixes();  // limits 20 times as high
  std::string trustProxyHeader;  // the header naming the caller's address; empty: the connection's
  // The per-address limits of registration and of the token endpoint.
  long long registerRatePerMin = 5, registerBurst = 10, tokenRatePerMin = 30, tokenBurst = 60;
};

// ServerDeps: what tests replace.
struct ServerDeps {
  const core::Clock* clock = &core::systemClock();
  Settings settings;  // as read at start-up
  ErrorRecorder* oauthErrors = &oauth2::oauthErrors();
  toolmetrics::FamilyRecorder* authorizations = nullptr;  // null: the process-wide recorder
  // Redis shared with other replicas for used codes, used refresh tokens and
  // the rate limits; null: all in memory.
  store::SharedPtr shared;
  // Fetches the metadata documents of clients whose id is an https URL
  // (with open clients); null: such ids are plain labels, as any other.
  std::shared_ptr<ClientMetadataFetcher> clientMetadata;
};

inline constexpr std::size_t kMaxFormBytes = 1 << 20;
// The bounds of a dynamic registration's members, which its answer echoes:
// the bytes of one text (a name, a scope, one redirect address ...) and the
// entries of one list.
inline constexpr std::size_t kMaxRegistrationText = 8 << 10;
inline constexpr std::size_t kMaxRegistrationItems = 20;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Server::RegisterRoutes(): starts the sweepers (until `ctx` ends or the
  // server is destroyed) and returns the nine routes.
  std::vector<Route> RegisterRoutes(const core::Context& ctx);

  // Server::DecodeAccessToken(): the API key inside an access token for
  // this server's MCP endpoint (see decodeAccessToken in oauth2/crypto.hpp).
  core::Result<std::string> DecodeAccessToken(std::string_view token) const;
  // Server::ClientFamily(): the client family inside a valid access token, or "".
  std::string ClientFamily(std::string_view token) const;

  const Config& config() const { return cfg_; }
  // Server::mcpResource(): this server's MCP endpoint as a resource
  // indicator: the issuer's base address + "/mcp", canonical.
  const std::string& mcpResource() const { return mcpResource_; }
  std::vector<ErrorSeries> errorSeries() const { return oauthErrors_->Snapshot(); }

  // The handlers, for tests; each expects its route's method.
  core::HandlerResponse handleMetadata(const core::HandlerRequest& req) const;
  core::HandlerResponse handleProtectedResourceMetadata(const core::HandlerRequest& req) const;
  core::HandlerResponse handleRegister(const core::HandlerRequest& req);
  core::HandlerResponse handleAuthorize(const core::HandlerRequest& req);
  core::HandlerResponse handleToken(const core::HandlerRequest& req);

  // Server::clientKey(): the client's address for rate limits.
  std::string clientKey(const core::HandlerRequest& req) const;
  // Server::fromAIPlatform(): whether the address is inside an AI platform's range.
  bool fromAIPlatform(std::string_view addr) const;

  ~Server();

 private:
  friend core::Result<std::shared_ptr<Server>> NewServer(Config cfg, ServerDeps deps);
  Server(Config cfg, Codec codec, ServerDeps deps);

  std::string issuerBase() const;  // the issuer without trailing "/"
  // rateLimited(): the 429 answer when the client's address has no token
  // left in the registration (or token endpoint) limiter; nothing otherwise.
  std::optional<core::HandlerResponse> rateLimited(const core::HandlerRequest& req, bool tokenEndpoint,
                                                   std::string_view route, std::string_view description);

  // How far an authorization request was checked when an error was found.
  // Before it is known to be well formed (client, response_type=code, an
  // allowed redirect address, an S256 challenge), its redirect address is
  // anyone's: the error goes there only when the address is pre-registered
  // for the client or loopback, and is otherwise shown on the facade's own
  // page with a plain link, so the facade never redirects for a stranger.
  enum class RequestStage {
    Unchecked,   // not yet known to be well formed
    WellFormed,  // the error goes back to the client's redirect address
    OnPage,      // the user can mend it (a pasted key): shown on the page
  };

  // The two error shapes; both count the error first.
  core::HandlerResponse oauthJSONError(std::string_view route, int status, std::string_view code,
                                       std::string_view reason, std::string_view description) const;
  // oauthError(): the browser error of the authorization page: a redirect
  // to the client, the error page, or (no allowed redirect address) JSON.
  core::HandlerResponse oauthError(const core::HandlerRequest& req, const Values& form, RequestStage stage, int status,
                                   std::string_view code, std::string_view reason, std::string_view description) const;
  // redirectTrustedForErrors(): pre-registered for the client, or loopback.
  bool redirectTrustedForErrors(std::string_view clientId, std::string_view redirectURI) const;
  void recordOAuthError(std::string_view route, std::string_view code, std::string_view reason) const;

  // resourceRefusal(): why the authorization request's `resource` is refused
  // (more than one, malformed, not this server's MCP endpoint); empty when
  // it is this server's or absent.
  struct ResourceCheck {
    std::string reason, text;
    bool empty() const { return reason.empty(); }
  };
  ResourceCheck resourceRefusal(const Values& values) const;
  // clientRefusal(): the answer when `clientId` may not have a code sent to
  // `redirectURI`, nothing when it may. A client named by its metadata
  // document is judged by the document (fetched, or kept from before), and
  // its refusals are the error page, never a redirect; `clientName` gets the
  // name the document claims.
  std::optional<core::HandlerResponse> clientRefusal(const core::HandlerRequest& req, const Values& form,
                                                     std::string_view clientId, std::string_view redirectURI,
                                                     std::string* clientName) const;
  // documentClient(): whether the id names a metadata document that this
  // server fetches.
  bool documentClient(std::string_view clientId) const;

  core::HandlerResponse renderAuthorizeForm(const core::HandlerRequest& req) const;
  core::HandlerResponse submitAuthorizeForm(const core::HandlerRequest& req);
  core::HandlerResponse renderSuccessRedirect(const std::string& redirectURL) const;

  core::HandlerResponse exchangeAuthorizationCode(const Values& form);
  core::HandlerResponse exchangeRefreshToken(const Values& form);
  // targetRefusal(): the invalid_target answer when the request's `resource`
  // is malformed, or it or the code's or token's `bound` resource is not this
  // server's MCP endpoint ("" binds to it); nothing otherwise.
  std::optional<core::HandlerResponse> targetRefusal(const Values& form, std::string_view bound) const;
  // issueOAuthTokens(): the token pair for `grant` (client, scope, key,
  // client family, resource, refresh family and its start), or the
  // server_error answer. The refresh token ends with its family.
  core::HandlerResponse issueOAuthTokens(const TokenClaims& grant) const;

  Config cfg_;
  Codec codec_;
  std::string mcpResource_;
  const core::Clock& clock_;
  std::string trustProxyHeader_;
  std::vector<AddressPrefix> aiPlatform_;
  toolmetrics::FamilyRecorder* authorizations_;
  ErrorRecorder* oauthErrors_;
  // The in-memory limiters (swept; the fallback while Redis is unreachable)
  // and what Allow is asked of: the same limiters, or Redis' shared buckets.
  std::shared_ptr<ratelimit::Limiter> rateLimiter_, tokenLimiter_, aiRateLimiter_, aiTokenLimiter_;
  std::shared_ptr<store::TokenBuckets> rateBuckets_, tokenBuckets_, aiRateBuckets_, aiTokenBuckets_;
  // Last: their sweepers stop before anything above goes.
  NonceStore nonceStore_;
  RefreshUseStore refreshUse_;
  RevokedFamilyStore revokedFamilyStore_;
  // The replay guards asked: the three stores above, or Redis' (which refuse
  // while Redis is unreachable).
  std::shared_ptr<store::Markers> usedCodes_;
  std::shared_ptr<store::RefreshUses> usedRefreshTokens_;
  std::shared_ptr<store::RevokedFamilies> revokedFamilies_;
  // The client metadata documents; null without a fetcher or open clients.
  std::unique_ptr<ClientMetadataDocuments> documents_;
};

// NewServer(): the facade of `cfg`, with the rotation grace, rate limits and
// network settings of `deps.settings`.
core::Result<std::shared_ptr<Server>> NewServer(Config cfg, ServerDeps deps = {});

// Helpers with their own tests.
std::string stripPort(std::string_view text);
std::string remoteIP(std::string_view remoteAddr);
// tokenFamily(): the client family of a redirect URI, "codex" for a codex
// client id when the URI says only "local" or "other".
std::string tokenFamily(std::string_view redirectURI, std::string_view clientId);
// isSafeNativeRedirect(): a native application's own scheme, free of
// characters that could break out of the page's refresh.
bool isSafeNativeRedirect(std::string_view address);
// signupURL(): the sign-up page with the family as its campaign source.
std::string signupURL(std::string_view family);

}  // namespace velloran::oauth2
