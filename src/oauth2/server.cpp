/*
 * Sets up the OAuth server and answers its metadata and registration requests, with the rate
 * limits, address ranges and client families they rely on. NewServer settles the configuration,
 * constructs the Server, then fills in what the constructor leaves unset: resource, limiters and
 * default lifetimes. RegisterRoutes must come after that, since it starts sweepers on those
 * limiters. Registration stores nothing; the new client id exists only in the answer. Used codes,
 * used refresh tokens and revoked families are kept in member stores, or in Redis when a shared
 * connection is given.
 */
#include "oauth2/server.hpp"

#include "store/redis_stores.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "clientfamily/clientfamily.hpp"
#include "core/crypto.hpp"
#include "core/json_decode.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/text_format.hpp"
#include "core/url.hpp"
#include "oauth2/http_util.hpp"
#include "oauth2/page.hpp"
#include "oauth2/resource.hpp"
#include "store/redis_stores.hpp"
#include "toolmetrics/toolmetrics.hpp"

namespace velloran::oauth2 {

namespace {

using namespace std::chrono_literals;

// Must stay parseable: defaultAIPlatformPrefixes dereferences the parse result without checking
// it.
constexpr std::string_view kDefaultAIPlatformCIDRs = "160.79.104.0/21";
// Multiplies both rate and burst for callers inside the AI platform ranges: 10 registrations a
// minute become 200.
constexpr double kAIPlatformFactor = 20;
// Serves twice: as the sweep interval of the in-memory limiters and as the idle time handed to the
// Redis buckets.
constexpr auto kLimiterIdle = 1h;

// parseIP(): the 16 bytes of an address (IPv4 as IPv4-mapped IPv6) and whether it is IPv4.
std::optional<std::pair<std::array<unsigned char, 16>, bool>> parseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // Bytes 0 to 9 are already zero, so setting these two completes the ::ffff: prefix in front of
    // the four IPv4 bytes.
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return std::make_pair(out, true);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(out.data(), &v6, 16);
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An address written as IPv4-mapped IPv6 is reported as IPv4, so a dual-stack socket's peers
  // still match IPv4 ranges.
  return std::make_pair(out, std::memcmp(out.data(), kMapped, 12) == 0);
}

boost::json::array stringArray(std::initializer_list<std::string_view> items) {
  boost::json::array a;
  for (auto s : items) a.emplace_back(s);
  return a;
}

}  // namespace

bool AddressPrefix::contains(std::string_view address) const {
  const auto ip = parseIP(address);
  // The families must agree; otherwise an IPv6 prefix of length 0 would also take in every IPv4
  // address. Text that is no address matches nothing.
  if (!ip || ip->second != v4) return false;
  for (int i = 0; i < 16; ++i) {
    // Works out how many leading bits of byte i belong to the prefix. An IPv4 /21 is held as 117
    // bits: bytes 0 to 13 keep all 8, byte 14 keeps 5 (mask 0xf8) and byte 15 keeps none. Only the
    // incoming address is masked, so addr must already have its host bits cleared, as
    // parseAIPlatformPrefixes does.
    const int keep = std::clamp(bits - i * 8, 0, 8);
    const auto mask = static_cast<unsigned char>(keep == 0 ? 0 : 0xff << (8 - keep));
    if ((ip->first[i] & mask) != addr[i]) return false;
  }
  return true;
}

// The steps depend on their order: overrides go into cfg before it is validated, the codec takes
// its key before cfg is moved into the Server, and the resource is derived from the Server's own
// issuer. A failed validation or codec returns its error before any Server exists.
core::Result<std::shared_ptr<Server>> NewServer(Config cfg, ServerDeps deps) {
  const Settings& settings = deps.settings;
  // 1-2. The rotation grace, then the configuration's own checks and the codec.
  if (settings.refreshRotationGrace) cfg.RefreshRotationGrace = *settings.refreshRotationGrace;
  if (settings.sessionTTL) cfg.RefreshFamilyTTL = *settings.sessionTTL;
  // Validate sees the overrides, but a duration left at zero is still zero here; step 5 replaces
  // it later.
  if (auto err = cfg.Validate()) return err;
  auto codec = NewCodec(cfg.EncryptionKey, *deps.clock);
  if (!codec) return codec.error();
  auto server = std::shared_ptr<Server>(new Server(std::move(cfg), std::move(*codec), deps));
  // This server's MCP endpoint; an issuer that is no absolute address (a
  // bare path) gives one no request can name, so only clients that send no
  // resource connect.
  const std::string mcp = server->issuerBase() + "/mcp";
  auto resource = canonicalResource(mcp);
  server->mcpResource_ = resource ? std::move(*resource) : mcp;

  // 3. The network settings.
  server->aiPlatform_ = settings.aiPlatform;
  server->trustProxyHeader_ = settings.trustProxyHeader;

  // 4. The limiters.
  const auto r = static_cast<double>(settings.registerRatePerMin), b = static_cast<double>(settings.registerBurst);
  const auto t = static_cast<double>(settings.tokenRatePerMin), u = static_cast<double>(settings.tokenBurst);
  const core::Clock& clock = *deps.clock;
  // Each row names two members: the in-memory limiter, which RegisterRoutes sweeps, and the bucket
  // interface, which rateLimited asks. Adding a limiter takes a row here, a place in the sweeper
  // loop and a branch in rateLimited.
  const struct {
    std::shared_ptr<ratelimit::Limiter> Server::*memory;
    std::shared_ptr<store::TokenBuckets> Server::*asked;
    const char* name;
    double perMinute, burst;
  } limiters[] = {
      {&Server::rateLimiter_, &Server::rateBuckets_, "oauth_register", r, b},
      {&Server::tokenLimiter_, &Server::tokenBuckets_, "oauth_token", t, u},
      {&Server::aiRateLimiter_, &Server::aiRateBuckets_, "oauth_register_ai", kAIPlatformFactor * r,
       kAIPlatformFactor * b},
      {&Server::aiTokenLimiter_, &Server::aiTokenBuckets_, "oauth_token_ai", kAIPlatformFactor * t,
       kAIPlatformFactor * u},
  };
  for (const auto& l : limiters) {
    std::shared_ptr<ratelimit::Limiter> memory = ratelimit::NewPerMinute(l.perMinute, l.burst, clock);
    // The Redis buckets take a rate per second, so 30 a minute is passed as 0.5; they also receive
    // the in-memory limiter. Without Redis both members point at that same limiter. This
    // assignment has to come first, because the next one moves `memory` away.
    server.get()->*l.asked = deps.shared ? std::make_shared<store::RedisBuckets>(deps.shared, l.name, l.perMinute / 60,
                                                                                 l.burst, memory, kLimiterIdle)
                                         : std::shared_ptr<store::TokenBuckets>(memory);
    server.get()->*l.memory = std::move(memory);
  }

  // 5. The defaults of the rotation grace and of a family's lifetime.
  Config& c = server->cfg_;
  // Zero stands for "not set", also when it came from the settings, so it cannot switch the grace
  // off. The default is 60 s, but half the lifetime for short tokens: a 40 s token gets 20 s, so
  // the grace ends before the token does.
  if (c.RefreshRotationGrace == core::Duration::zero()) {
    c.RefreshRotationGrace = c.RefreshTokenTTL <= core::Duration(60s) ? c.RefreshTokenTTL / 2 : core::Duration(60s);
  }
  if (c.RefreshFamilyTTL == core::Duration::zero()) c.RefreshFamilyTTL = std::chrono::hours(24 * 30);
  return server;
}

// The clock is used by reference, also inside the member stores, so it must outlive the server.
// deps.clock and deps.oauthErrors have no fallback and must not be null, whereas a missing
// authorizations counter is replaced by the global one. The limiters stay null until NewServer
// fills them in.
Server::Server(Config cfg, Codec codec, ServerDeps deps)
    : cfg_(std::move(cfg)),
      codec_(std::move(codec)),
      clock_(*deps.clock),
      authorizations_(deps.authorizations ? deps.authorizations : &toolmetrics::authorizations()),
      oauthErrors_(deps.oauthErrors),
      nonceStore_(*deps.clock),
      refreshUse_(*deps.clock),
      revokedFamilyStore_(*deps.clock) {
  // Needs both the fetcher and open clients; a null documents_ is also what keeps the feature out
  // of handleMetadata's answer.
  if (deps.clientMetadata && cfg_.OpenClients) {
    documents_ = std::make_unique<ClientMetadataDocuments>(deps.clientMetadata, *deps.clock);
  }
  // The memory stores are members: the aliasing pointers own nothing.
  if (deps.shared) {
    usedCodes_ = std::make_shared<store::RedisMarkers>(deps.shared, "code");
    usedRefreshTokens_ = std::make_shared<store::RedisRefreshUses>(deps.shared, *deps.clock);
    revokedFamilies_ = std::make_shared<store::RedisRevokedFamilies>(deps.shared, *deps.clock);
  } else {
    // These pointers are valid only while this Server lives, so a copy of one must not be kept
    // beyond it.
    usedCodes_ = std::shared_ptr<store::Markers>(std::shared_ptr<void>(), &nonceStore_);
    usedRefreshTokens_ = std::shared_ptr<store::RefreshUses>(std::shared_ptr<void>(), &refreshUse_);
    revokedFamilies_ = std::shared_ptr<store::RevokedFamilies>(std::shared_ptr<void>(), &revokedFamilyStore_);
  }
}

Server::~Server() = default;

// Starts the background sweeps as well as building the route table, so it is meant to run once, on
// a server that came from NewServer: the limiters are dereferenced without a null check.
std::vector<Route> Server::RegisterRoutes(const core::Context& ctx) {
  nonceStore_.StartSweeper(ctx, cfg_.AuthCodeTTL / 2);
  // The in-memory limiters are swept even when Redis is in use, since the Redis buckets hold them
  // too.
  for (auto* l : {rateLimiter_.get(), tokenLimiter_.get(), aiRateLimiter_.get(), aiTokenLimiter_.get()}) {
    l->StartSweeper(ctx, kLimiterIdle);
  }
  refreshUse_.StartSweeper(ctx, refreshUseSweepInterval(cfg_.RefreshTokenTTL));
  revokedFamilyStore_.StartSweeper(ctx, refreshUseSweepInterval(cfg_.RefreshTokenTTL));

  // Handlers hold the server weakly: the routes never keep it alive alone.
  using Fn = std::function<core::HandlerResponse(Server&, const core::HandlerRequest&)>;
  // weak_from_this gives an empty pointer unless a shared_ptr already owns the server, and then
  // every route would answer 503.
  const auto route = [weak = weak_from_this()](std::string path, std::vector<std::string_view> methods, Fn fn) {
    return Route{std::move(path),
                 [weak, methods = std::move(methods), fn = std::move(fn)](const core::HandlerRequest& req) {
                   // The method is checked before the server is looked up, so a wrong method gets
                   // its refusal even after the server is gone.
                   if (std::find(methods.begin(), methods.end(), req.method) == methods.end()) {
                     return methodNotAllowed(methods);
                   }
                   // The locked pointer keeps the server alive until the handler returns, even if
                   // its last owner lets go meanwhile.
                   auto self = weak.lock();
                   if (!self) return plainText(503, "service unavailable\n");
                   return fn(*self, req);
                 }};
  };
  std::vector<Route> routes;
  // Clients look for the metadata under different paths, with the "/mcp" suffix or prefix or
  // without it, so all five give the same document.
  for (const char* path : {"/.well-known/oauth-authorization-server", "/.well-known/oauth-authorization-server/mcp",
                           "/.well-known/openid-configuration", "/.well-known/openid-configuration/mcp",
                           "/mcp/.well-known/openid-configuration"}) {
    routes.push_back(
        route(path, {"GET"}, [](Server& s, const core::HandlerRequest& r) { return s.handleMetadata(r); }));
  }
  routes.push_back(
      route("/.well-known/oauth-protected-resource", {"GET"},
            [](Server& s, const core::HandlerRequest& r) { return s.handleProtectedResourceMetadata(r); }));
  routes.push_back(route("/oauth/authorize", {"GET", "POST"},
                         [](Server& s, const core::HandlerRequest& r) { return s.handleAuthorize(r); }));
  routes.push_back(
      route("/oauth/token", {"POST"}, [](Server& s, const core::HandlerRequest& r) { return s.handleToken(r); }));
  routes.push_back(
      route("/oauth/register", {"POST"}, [](Server& s, const core::HandlerRequest& r) { return s.handleRegister(r); }));
  return routes;
}

core::Result<std::string> Server::DecodeAccessToken(std::string_view token) const {
  return decodeAccessToken(codec_, cfg_.Issuer, mcpResource_, token);
}

std::string Server::ClientFamily(std::string_view token) const { return clientFamilyOf(codec_, token); }

// The endpoints are built by appending paths that start with "/", so a trailing "/" left on the
// issuer would give "//oauth/token".
std::string Server::issuerBase() const {
  std::string_view i = core::trimSpace(cfg_.Issuer);
  while (i.ends_with('/')) i.remove_suffix(1);
  return std::string(i);
}

core::HandlerResponse Server::handleMetadata(const core::HandlerRequest&) const {
  const std::string i = issuerBase();
  boost::json::object o;
  o["issuer"] = i;
  o["authorization_endpoint"] = i + "/oauth/authorize";
  o["token_endpoint"] = i + "/oauth/token";
  o["response_types_supported"] = stringArray({"code"});
  o["grant_types_supported"] = stringArray({"authorization_code", "refresh_token"});
  o["token_endpoint_auth_methods_supported"] = stringArray({"none"});
  o["code_challenge_methods_supported"] = stringArray({"S256"});
  o["scopes_supported"] = stringArray({"mcp"});
  // Follows the same flag handleRegister tests, so the endpoint is announced only where
  // registration is open.
  if (cfg_.OpenClients) o["registration_endpoint"] = i + "/oauth/register";
  // Every redirect back to a client carries `iss` (RFC 9207).
  o["authorization_response_iss_parameter_supported"] = true;
  if (documents_) o["client_id_metadata_document_supported"] = true;
  return writeJSON(200, o);
}

core::HandlerResponse Server::handleProtectedResourceMetadata(const core::HandlerRequest&) const {
  const std::string i = issuerBase();
  boost::json::object o;
  // This is the canonical text from NewServer, which can differ from the issuer below it: an https
  // issuer written with port 443 shows the port there but not here.
  o["resource"] = mcpResource_;
  o["authorization_servers"] = stringArray({i});
  o["scopes_supported"] = stringArray({"mcp"});
  o["bearer_methods_supported"] = stringArray({"header"});
  return writeJSON(200, o);
}

// Names the caller for rate limiting: the proxy header if one is configured and usable, otherwise
// the socket's peer address. The header should be configured only behind a proxy that sets it,
// because its value decides both the bucket and whether the larger AI platform limits apply.
std::string Server::clientKey(const core::HandlerRequest& req) const {
  if (!trustProxyHeader_.empty()) {
    const std::string_view v = core::trimSpace(req.header(trustProxyHeader_));
    if (!v.empty()) {
      // Proxies append to such a list, so the last entry comes from the nearest one, while earlier
      // entries may be the client's own: "a, b" gives "b". A list ending in a comma has an empty
      // last entry and falls back to the peer address.
      const std::size_t comma = v.rfind(',');
      const std::string_view last = core::trimSpace(comma == std::string_view::npos ? v : v.substr(comma + 1));
      // Without this, each new source port would open a fresh bucket for the same caller.
      if (!last.empty()) return stripPort(last);
    }
  }
  return remoteIP(req.remoteAddr);
}

bool Server::fromAIPlatform(std::string_view addr) const {
  return std::any_of(aiPlatform_.begin(), aiPlatform_.end(),
                     [addr](const AddressPrefix& p) { return p.contains(addr); });
}

// Returns nothing when the request may go on, or the finished 429 answer. One key does two jobs:
// its address range picks the ordinary or the AI platform buckets, and within those it names the
// caller's own. `tokenEndpoint` keeps token requests and registrations from using up each other's
// allowance.
std::optional<core::HandlerResponse> Server::rateLimited(const core::HandlerRequest& req, bool tokenEndpoint,
                                                         std::string_view route, std::string_view description) {
  const std::string key = clientKey(req);
  store::TokenBuckets& limiter = fromAIPlatform(key) ? (tokenEndpoint ? *aiTokenBuckets_ : *aiRateBuckets_)
                                                       : (tokenEndpoint ? *tokenBuckets_ : *rateBuckets_);
  const auto [ok, wait] = limiter.Allow(key);
  if (ok) return std::nullopt;
  core::HandlerResponse res = oauthJSONError(route, 429, "too_many_requests", "rate_limited", description);
  res.set("Retry-After", retryAfterSeconds(wait));
  return res;
}

void Server::recordOAuthError(std::string_view route, std::string_view code, std::string_view reason) const {
  // The qualifier is needed: an unqualified name would find this member function instead of the
  // free one.
  oauth2::recordOAuthError(*oauthErrors_, route, code, reason);
}

// `code` goes both to the client and into the record, while `reason` goes into the record only. A
// detail meant for operators therefore belongs in `reason`, and `description` must be fit for the
// client to read.
core::HandlerResponse Server::oauthJSONError(std::string_view route, int status, std::string_view code,
                                             std::string_view reason, std::string_view description) const {
  recordOAuthError(route, code, reason);
  boost::json::object o;
  o["error"] = code;
  if (!description.empty()) o["error_description"] = description;
  return writeJSON(status, o);
}

namespace {

// registrationRequest: the body of a dynamic registration; other keys are ignored.
struct registrationRequest {
  std::vector<std::string> RedirectURIs;  // "redirect_uris"
  std::string TokenEndpointAuthMethod;    // "token_endpoint_auth_method"
  std::vector<std::string> GrantTypes;    // "grant_types"
  std::vector<std::string> ResponseTypes;  // "response_types"
  std::string ClientName;                 // "client_name"
  std::string Scope;                      // "scope"
};

// parseRegistrationRequest(): one JSON value (text after it is ignored):
// null, or an object whose known keys hold the right types (or null). The
// answer echoes what was sent, so each member has a bound: a text at most
// kMaxRegistrationText bytes, a list at most kMaxRegistrationItems entries.
// The error's text is the refusal's description.
core::Result<registrationRequest> parseRegistrationRequest(const core::HandlerRequest& req) {
  const auto bad = [] { return core::Error::New("invalid JSON body"); };
  if (req.bodyTooLarge || req.body.size() > kMaxFormBytes) return bad();
  auto doc = core::decodeJson(req.body, /*ignoreTrailingText=*/true);
  if (!doc) return bad();
  registrationRequest r;
  // A body of null yields an empty request, which handleRegister then refuses for having no
  // redirect_uris.
  if (doc->is_null()) return r;
  if (!doc->is_object()) return bad();
  const boost::json::object& o = doc->get_object();
  const auto tooLong = [](std::string_view key) {
    return core::Error::New(fmt::format("{} is longer than {} bytes", key, kMaxRegistrationText));
  };
  const auto readText = [&](std::string_view key, const boost::json::value& v, std::string& out) -> core::Error {
    // is_string() alone does not settle it: a value held as a string but reported by isExactNumber
    // is a number and is refused.
    if (!v.is_string() || core::isExactNumber(v)) return bad();
    // The size is taken before any trimming, so surrounding blanks count towards the limit; a text
    // of exactly the limit passes.
    if (v.get_string().size() > kMaxRegistrationText) return tooLong(key);
    out = std::string(v.get_string());
    return {};
  };
  const auto text = [&](std::string_view key, std::string& out) -> core::Error {
    const auto* v = o.if_contains(key);
    // An absent key and an explicit null are alike: `out` stays empty, and handleRegister later
    // applies its default.
    if (v == nullptr || v->is_null()) return {};
    return readText(key, *v, out);
  };
  const auto list = [&](std::string_view key, std::vector<std::string>& out) -> core::Error {
    const auto* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_array()) return bad();
    if (v->get_array().size() > kMaxRegistrationItems) {
      return core::Error::New(fmt::format("{} has more than {} entries", key, kMaxRegistrationItems));
    }
    for (const auto& item : v->get_array()) {
      // The new slot is filled in place; on an error the half-built list is dropped with the whole
      // request. A null entry is refused here, unlike a null member, because readText accepts
      // strings only.
      if (core::Error err = readText(key, item, out.emplace_back())) return err;
    }
    return {};
  };
  // The members are read in a fixed order, so when several are wrong the first of these decides
  // the message.
  if (core::Error err = list("redirect_uris", r.RedirectURIs)) return err;
  if (core::Error err = text("token_endpoint_auth_method", r.TokenEndpointAuthMethod)) return err;
  if (core::Error err = list("grant_types", r.GrantTypes)) return err;
  if (core::Error err = list("response_types", r.ResponseTypes)) return err;
  if (core::Error err = text("client_name", r.ClientName)) return err;
  if (core::Error err = text("scope", r.Scope)) return err;
  return r;
}

}  // namespace

// Refusals are ordered from cheap to costly: rate limit, the open-clients switch, the body, then
// its members. The limit comes first so that malformed or disabled attempts are held to it too.
// Since no registration is kept, whatever later steps need to know about a client has to be
// readable from its id or its requests.
core::HandlerResponse Server::handleRegister(const core::HandlerRequest& req) {
  constexpr std::string_view kRoute = "/oauth/register";
  if (auto refused = rateLimited(req, false, kRoute, "registration rate limit exceeded; please retry later")) {
    return std::move(*refused);
  }
  if (!cfg_.OpenClients) {
    return oauthJSONError(kRoute, 400, "invalid_client_metadata", "registration_disabled",
                          "dynamic client registration is disabled");
  }
  auto reg = parseRegistrationRequest(req);
  if (!reg) return oauthJSONError(kRoute, 400, "invalid_client_metadata", "body_invalid", reg.error().text());
  if (reg->RedirectURIs.empty()) {
    return oauthJSONError(kRoute, 400, "invalid_redirect_uri", "fields_missing", "redirect_uris is required");
  }
  // One refused address refuses the whole registration; the list is not thinned out to the
  // acceptable ones.
  for (const std::string& uri : reg->RedirectURIs) {
    if (!isRedirectURIFormatAllowed(core::trimSpace(uri))) {
      return oauthJSONError(kRoute, 400, "invalid_redirect_uri", "redirect_not_allowed",
                            "redirect URI is not allowed");
    }
  }
  // Only what the facade offers: a registration asking for another grant
  // (client_credentials, implicit ...) would promise what no endpoint does.
  const auto offered = [](const std::vector<std::string>& asked, std::initializer_list<std::string_view> known) {
    // An empty list passes, since it asks for nothing special; the answer then states the
    // defaults.
    return std::all_of(asked.begin(), asked.end(), [known](const std::string& a) {
      return std::find(known.begin(), known.end(), core::trimSpace(a)) != known.end();
    });
  };
  if (!offered(reg->GrantTypes, {"authorization_code", "refresh_token"}) || !offered(reg->ResponseTypes, {"code"})) {
    return oauthJSONError(kRoute, 400, "invalid_client_metadata", "body_invalid",
                          "only grant_types authorization_code and refresh_token and response_types code are "
                          "supported");
  }
  const std::string clientName(core::trimSpace(reg->ClientName));
  auto uuid = core::uuidV4();
  if (!uuid) return oauthJSONError(kRoute, 500, "server_error", "encrypt_failed", "could not register client");
  // The id itself carries the client family, because no record is kept: tokenFamily looks for this
  // exact "mcp-client-codex-" prefix later. Change the two together, and remember that ids already
  // issued keep the old form.
  const std::string clientId =
      (clientfamily::FromClientName(clientName) == clientfamily::kCodex ? "mcp-client-codex-" : "mcp-client-") + *uuid;
  std::string method(core::trimSpace(reg->TokenEndpointAuthMethod));
  if (method.empty()) method = "none";
  if (method != "none") {
    return oauthJSONError(kRoute, 400, "invalid_client_metadata", "auth_method_unsupported",
                          "only token_endpoint_auth_method=none is supported");
  }
  // Echoes the list as sent, or the defaults when none was sent. The empty default given for
  // redirect_uris is not reached, since an empty list was refused above.
  const auto list = [](const std::vector<std::string>& items, std::initializer_list<std::string_view> def) {
    if (items.empty()) return stringArray(def);
    boost::json::array a;
    for (const auto& s : items) a.emplace_back(s);
    return a;
  };
  boost::json::object o;
  o["client_id"] = clientId;
  o["client_id_issued_at"] =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  // In RFC 7591 zero means that the secret does not expire; no secret is issued here.
  o["client_secret_expires_at"] = 0;
  o["redirect_uris"] = list(reg->RedirectURIs, {});
  o["token_endpoint_auth_method"] = "none";
  o["grant_types"] = list(reg->GrantTypes, {"authorization_code", "refresh_token"});
  o["response_types"] = list(reg->ResponseTypes, {"code"});
  if (!clientName.empty()) o["client_name"] = clientName;
  if (const std::string scope(core::trimSpace(reg->Scope)); !scope.empty()) o["scope"] = scope;
  return writeJSON(201, o);
}

// Text that does not split into host and port loses only its brackets, so "[::1]" becomes "::1",
// the form parseIP can read.
std::string stripPort(std::string_view text) {
  if (auto split = splitHostPort(text)) return split->first;
  if (text.starts_with('[')) text.remove_prefix(1);
  if (text.ends_with(']')) text.remove_suffix(1);
  return std::string(text);
}

std::string remoteIP(std::string_view remoteAddr) {
  if (auto split = splitHostPort(remoteAddr)) return split->first;
  // An address that cannot be split is used whole, so such a caller still has a key to be limited
  // by.
  return std::string(remoteAddr);
}

std::string tokenFamily(std::string_view redirectURI, std::string_view clientId) {
  std::string family = clientfamily::FromRedirectURI(redirectURI);
  // The id is consulted only when the redirect address says little, as with a local address. A
  // redirect that points to a specific family wins over the id's prefix.
  if ((family == clientfamily::kLocal || family == clientfamily::kOther) && clientId.starts_with("mcp-client-codex-")) {
    return std::string(clientfamily::kCodex);
  }
  return family;
}

std::string signupURL(std::string_view family) {
  // The "?" is added unconditionally, so kSignupPage must not carry a query of its own. The family
  // passes through encodeQuery and needs no escaping by the caller.
  return std::string(kSignupPage) + "?" +
         encodeQuery({{"utm_campaign", "ai_assistant"}, {"utm_medium", "mcp_connect"}, {"utm_source", std::string(family)}});
}

bool isSafeNativeRedirect(std::string_view address) {
  // These characters separate or quote values in headers and markup, so an address holding one is
  // refused before it is parsed.
  if (address.find_first_of(";,'\" \t\r\n") != std::string_view::npos) return false;
  auto u = core::parseURL(address);
  if (!u || u->scheme.empty()) return false;
  // Web and mail addresses are not app schemes. parseURL lower-cases the scheme, so "HTTP" is
  // caught as well; what remains must still pass the general redirect check.
  if (u->scheme == "http" || u->scheme == "https" || u->scheme == "mailto") return false;
  return isRedirectURIFormatAllowed(address);
}

std::vector<AddressPrefix> defaultAIPlatformPrefixes() { return *parseAIPlatformPrefixes(kDefaultAIPlatformCIDRs); }

// Reads a comma-separated list in which one bad entry fails the whole. "none" in any case gives an
// empty list, and so does blank text: the default ranges are not put in here, so a caller that
// wants them must ask for them. With an empty list fromAIPlatform is false for every address.
core::Result<std::vector<AddressPrefix>> parseAIPlatformPrefixes(std::string_view text) {
  std::vector<AddressPrefix> out;
  if (core::equalsIgnoreCaseAscii(core::trimSpace(text), "none")) return out;
  for (const std::string& piece : core::split(text, ',')) {
    const std::string_view p = core::trimSpace(piece);
    // Blank entries are skipped, so a trailing comma does no harm.
    if (p.empty()) continue;
    const std::size_t slash = p.find('/');
    const auto bad = [&] { return core::Error::New("netip.ParsePrefix(" + core::quote(p) + "): invalid prefix"); };
    if (slash == std::string_view::npos) return bad();
    const auto ip = parseIP(p.substr(0, slash));
    const std::string_view bitsText = p.substr(slash + 1);
    int bits = -1;
    const auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    // Comparing `end` with the end of the text refuses trailing characters such as "21x", which
    // from_chars would otherwise read as 21. The upper bound depends on the family, so /33 is an
    // error for IPv4 but valid for IPv6.
    if (!ip || bitsText.empty() || ec != std::errc() || end != bitsText.data() + bitsText.size() || bits < 0 ||
        bits > (ip->second ? 32 : 128)) {
      return bad();
    }
    AddressPrefix prefix;
    prefix.v4 = ip->second;
    // IPv4 addresses sit in the last 4 of the 16 bytes, so their length counts from bit 96: /21
    // becomes 117.
    prefix.bits = ip->second ? 96 + bits : bits;
    for (int i = 0; i < 16; ++i) {
      const int keep = std::clamp(prefix.bits - i * 8, 0, 8);
      // Clears the host bits, so a prefix may be written with any address inside it: under /21 a
      // third octet of 111 becomes 104. Left in place, they would keep contains() from ever
      // matching, as it compares these bytes with a masked address.
      prefix.addr[i] = static_cast<unsigned char>(ip->first[i] & (keep == 0 ? 0 : 0xff << (8 - keep)));
    }
    out.push_back(prefix);
  }
  return out;
}

}  // namespace velloran::oauth2
