// The token endpoint of the OAuth2 facade: code exchange and refresh rotation.
#include <chrono>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "oauth2/http_util.hpp"
#include "oauth2/pkce.hpp"
#include "oauth2/resource.hpp"
#include "oauth2/server.hpp"
#include "toolmetrics/toolmetrics.hpp"

namespace velloran::oauth2 {

namespace {

constexpr std::string_view kRoute = "/oauth/token";

std::string trimmedFormValue(const Values& v, std::string_view key) {
  return std::string(core::trimSpace(firstValue(v, key)));
}

// openReason(): why a submitted code or refresh token of kind `want` cannot
// be used ("" when it can): `expired` for one of that kind past its time,
// "wrong_token_type" for another kind, `invalid` when it does not open or
// was issued under another issuer.
std::string_view openReason(const Codec& codec, std::string_view text, std::string_view want,
                            std::string_view issuer, std::string_view expired, std::string_view invalid,
                            TokenClaims& claims) {
  if (core::Error err = codec.Decrypt(text, claims)) {
    // Only an expired envelope goes on to the type check, which reads `claims`: Decrypt must have
    // filled them in even when it reports expiry.
    if (!core::is(err, errTokenExpired())) return invalid;
    return claims.Type == want ? expired : "wrong_token_type";
  }
  if (claims.Type != want) return "wrong_token_type";
  // A deployment that shares the secret but not the issuer has its own tokens.
  if (claims.Issuer != issuer) return invalid;
  return "";
}

}  // namespace

core::HandlerResponse Server::handleToken(const core::HandlerRequest& req) {
  // The limit comes first, so a refused caller costs neither a body parse nor a decryption.
  if (auto refused = rateLimited(req, true, kRoute, "token endpoint rate limit exceeded; please retry later")) {
    return std::move(*refused);
  }
  // Parameters come from the form body only: a code, verifier or refresh
  // token in the address would end up in logs and histories.
  auto form = readFormBody(req);
  if (!form) return oauthJSONError(kRoute, 400, "invalid_request", "body_invalid", "invalid form body");
  const std::string grant = trimmedFormValue(*form, "grant_type");
  if (grant == "authorization_code") return exchangeAuthorizationCode(*form);
  if (grant == "refresh_token") return exchangeRefreshToken(*form);
  return oauthJSONError(kRoute, 400, "unsupported_grant_type", "grant_type_unsupported",
                        "grant_type is not supported");
}

core::HandlerResponse Server::exchangeAuthorizationCode(const Values& form) {
  const std::string code = trimmedFormValue(form, "code");
  const std::string clientId = trimmedFormValue(form, "client_id");
  const std::string redirectURI = trimmedFormValue(form, "redirect_uri");
  const std::string verifier = trimmedFormValue(form, "code_verifier");
  if (code.empty() || clientId.empty() || redirectURI.empty() || verifier.empty()) {
    return oauthJSONError(kRoute, 400, "invalid_request", "fields_missing",
                          "code, client_id, redirect_uri and code_verifier are required");
  }
  // Judged by the present configuration before the code is opened; the comparison with the address
  // sealed in the code follows below.
  if (!cfg_.IsRedirectURIAllowed(clientId, redirectURI)) {
    return oauthJSONError(kRoute, 400, "invalid_request", "redirect_not_allowed", "redirect_uri is not allowed");
  }
  constexpr std::string_view kInvalid = "invalid authorization code";
  TokenClaims claims;
  if (auto reason = openReason(codec_, code, kTypeAuthorizationCode, cfg_.Issuer, "code_expired", "code_invalid", claims);
      !reason.empty()) {
    return oauthJSONError(kRoute, 400, "invalid_grant", reason, kInvalid);
  }
  constexpr std::string_view kMismatch = "authorization code does not match client or redirect_uri";
  // The code is bound to the client and address it was issued for; both must be repeated exactly,
  // since the comparison is of plain strings.
  if (clientId != claims.ClientID) return oauthJSONError(kRoute, 400, "invalid_grant", "client_mismatch", kMismatch);
  if (redirectURI != claims.RedirectURI) {
    return oauthJSONError(kRoute, 400, "invalid_grant", "redirect_mismatch", kMismatch);
  }
  if (auto refused = targetRefusal(form, claims.Resource)) return std::move(*refused);
  if (auto err = ValidateCodeVerifier(verifier, claims.CodeChallenge, claims.CodeChallengeMethod)) {
    return oauthJSONError(kRoute, 400, "invalid_grant", "verifier_invalid", err.text());
  }
  // Marked only after every other check has passed, so a request with a wrong verifier or client
  // does not use up the code. The marker counts from now, not from the code's issue: with a
  // lifetime of 10 minutes, a code issued at 12:00 and redeemed at 12:04 stays marked until 12:14,
  // past its own end at 12:10.
  const auto first = usedCodes_->Mark(core::Context::background(), refreshTokenKey(code), cfg_.AuthCodeTTL);
  // No result means that the store could not answer. The exchange is then refused with a 503,
  // because going on could let one code be redeemed twice.
  if (!first) {
    return oauthJSONError(kRoute, 503, "server_error", "store_unavailable",
                          "the authorization code could not be checked against earlier use; try again later");
  }
  if (!*first) {
    return oauthJSONError(kRoute, 400, "invalid_grant", "code_reused", "authorization code has already been used");
  }
  // A sign-in starts a refresh-token family.
  auto familyID = core::uuidV4();
  // The code is spent by now, so a failure from here on needs a new sign-in.
  if (!familyID) return oauthJSONError(kRoute, 500, "server_error", "encrypt_failed", "could not issue refresh token");
  TokenClaims grant;
  grant.ClientID = claims.ClientID;
  grant.Scope = claims.Scope;
  grant.APIKey = claims.APIKey;
  grant.ClientFamily = tokenFamily(claims.RedirectURI, claims.ClientID);
  // targetRefusal() let through only this server's resource or none, so a code without one is
  // bound here.
  grant.Resource = mcpResource_;
  grant.FamilyID = std::move(*familyID);
  // The session lifetime counts from this exchange; later rotations copy the value unchanged.
  grant.FamilyStart = clock_.now();
  core::HandlerResponse res = issueOAuthTokens(grant);
  // Counted once per sign-in that really got its tokens; refreshes are not counted.
  if (res.status == 200) authorizations_->Record(grant.ClientFamily);
  return res;
}

core::HandlerResponse Server::exchangeRefreshToken(const Values& form) {
  const std::string token = trimmedFormValue(form, "refresh_token");
  const std::string clientId = trimmedFormValue(form, "client_id");
  if (token.empty()) return oauthJSONError(kRoute, 400, "invalid_request", "fields_missing", "refresh_token is required");
  constexpr std::string_view kInvalid = "invalid refresh token";
  TokenClaims claims;
  if (auto reason =
          openReason(codec_, token, kTypeRefreshToken, cfg_.Issuer, "refresh_expired", "refresh_invalid", claims);
      !reason.empty()) {
    return oauthJSONError(kRoute, 400, "invalid_grant", reason, kInvalid);
  }
  // The client id is optional on refresh, but one that is sent must match the id sealed in the
  // token.
  if (!clientId.empty() && clientId != claims.ClientID) {
    return oauthJSONError(kRoute, 400, "invalid_grant", "client_mismatch", "refresh token does not match client");
  }
  const std::string& client = clientId.empty() ? claims.ClientID : clientId;
  // Asked again on each refresh: without open clients, a client no longer in the configuration
  // cannot renew, even with a token that still opens.
  if (!cfg_.OpenClients && !cfg_.Clients.contains(client)) {
    return oauthJSONError(kRoute, 400, "invalid_client", "client_not_registered", "client_id is not registered");
  }
  if (auto refused = targetRefusal(form, claims.Resource)) return std::move(*refused);
  // The token's family: a token from before families names none, and starts
  // one named after itself, from its own issue.
  const std::string tokenKey = refreshTokenKey(token);
  // Scope, key and client family pass on as they were sealed; issueOAuthTokens() sets the type,
  // issuer and times afresh.
  TokenClaims grant = claims;
  if (grant.FamilyID.empty()) {
    // The key depends on the token alone, so using the same old token twice leads to the same
    // family, and its successors carry that name on.
    grant.FamilyID = tokenKey;
    grant.FamilyStart = claims.IssuedAt;
  }
  // A family lives for the session lifetime, counted from its sign-in:
  // rotation never carries it past that.
  const core::WallTime familyEnd =
      grant.FamilyStart + std::chrono::duration_cast<core::WallTime::duration>(cfg_.RefreshFamilyTTL);
  // New refresh tokens already end with their family, so this matters for tokens from before
  // families and after the configured lifetime was shortened. With 30 days and a sign-in on 1
  // March, a refresh on 1 April is refused whatever the token's own expiry.
  if (clock_.now() > familyEnd) {
    return oauthJSONError(kRoute, 400, "invalid_grant", "family_expired", "refresh token has expired; sign in again");
  }
  constexpr std::string_view kStoreDown = "the refresh token could not be checked against earlier use; try again later";
  const core::Context& ctx = core::Context::background();
  // Looked up before Use(), so a token of a revoked family is refused without being recorded as
  // used.
  const auto revoked = revokedFamilies_->Revoked(ctx, grant.FamilyID);
  if (!revoked) return oauthJSONError(kRoute, 503, "server_error", "store_unavailable", kStoreDown);
  if (*revoked) {
    return oauthJSONError(kRoute, 400, "invalid_grant", "family_revoked", "refresh token has been revoked");
  }
  // A repeat within the grace is allowed, so a client that lost the answer can retry and gets
  // another pair in the same family. The record is needed no longer than the token's own expiry,
  // after which openReason() refuses it.
  const auto allowed = usedRefreshTokens_->Use(ctx, tokenKey, cfg_.RefreshRotationGrace, claims.ExpiresAt);
  if (!allowed) return oauthJSONError(kRoute, 503, "server_error", "store_unavailable", kStoreDown);
  if (!*allowed) {
    // Used again after its grace: the token was copied, and whoever holds
    // its successors may be the thief. The whole family ends, everywhere.
    if (core::Error err = revokedFamilies_->Revoke(ctx, grant.FamilyID, familyEnd)) {
      core::logf(core::LogLevel::warn, "could not revoke a refresh token family: {}", err.text());
    }
    return oauthJSONError(kRoute, 400, "invalid_grant", "refresh_reused", "refresh token has already been used");
  }
  if (grant.Resource.empty()) grant.Resource = mcpResource_;
  return issueOAuthTokens(grant);
}

std::optional<core::HandlerResponse> Server::targetRefusal(const Values& form, std::string_view bound) const {
  auto requested = requestedResource(form);
  if (!requested) return oauthJSONError(kRoute, 400, "invalid_target", "resource_invalid", requested.error().text());
  if (!bound.empty()) {
    // The bound resource is brought to canonical form before the comparison, so a different
    // spelling of the same address still matches; one that cannot be parsed counts as another
    // resource.
    if (auto canonical = canonicalResource(bound); !canonical || *canonical != mcpResource_) {
      return oauthJSONError(kRoute, 400, "invalid_target", "resource_mismatch",
                            "the grant was issued for another resource");
    }
  }
  // Two layers: the result holds an optional, which is empty when the client named no resource,
  // and that is accepted.
  if (*requested && **requested != mcpResource_) {
    return oauthJSONError(kRoute, 400, "invalid_target", "resource_mismatch",
                          "resource is not this server's MCP endpoint");
  }
  return std::nullopt;
}

// Both tokens share one `now`. The refresh token takes the earlier of two ends: with a 30-day
// token lifetime, a 90-day family and a refresh on day 80, it ends on day 90, not day 110.
core::HandlerResponse Server::issueOAuthTokens(const TokenClaims& grant) const {
  const core::WallTime now = clock_.now();
  // The default goes into both tokens and the answer, so later refreshes carry it too.
  const std::string effectiveScope = core::isBlank(grant.Scope) ? std::string("mcp") : grant.Scope;
  const auto seal = [&](std::string_view type, core::WallTime end) {
    // Built from empty claims, not copied from `grant`, so only the members named here get into a
    // token.
    TokenClaims c;
    c.Type = std::string(type);
    c.Issuer = cfg_.Issuer;
    c.ClientID = grant.ClientID;
    c.Scope = effectiveScope;
    c.APIKey = grant.APIKey;
    c.ClientFamily = grant.ClientFamily;
    c.Resource = grant.Resource;
    // Only exchangeRefreshToken() checks a family's end and revocation, so the access token
    // carries no family.
    if (type == kTypeRefreshToken) {
      c.FamilyID = grant.FamilyID;
      c.FamilyStart = grant.FamilyStart;
    }
    c.IssuedAt = now;
    c.ExpiresAt = end;
    return codec_.Encrypt(c);
  };
  const auto after = [](core::WallTime from, core::Duration d) {
    return from + std::chrono::duration_cast<core::WallTime::duration>(d);
  };
  auto access = seal(kTypeAccessToken, after(now, cfg_.AccessTokenTTL));
  if (!access) return oauthJSONError(kRoute, 500, "server_error", "encrypt_failed", "could not issue access token");
  // A refresh token lives its own lifetime from now, but never past the
  // end of its family.
  auto refresh = seal(kTypeRefreshToken,
                      std::min(after(now, cfg_.RefreshTokenTTL), after(grant.FamilyStart, cfg_.RefreshFamilyTTL)));
  if (!refresh) return oauthJSONError(kRoute, 500, "server_error", "encrypt_failed", "could not issue refresh token");
  boost::json::object o;
  // The prefix stands outside the sealed text, so a token's kind can be seen without opening it.
  o["access_token"] = std::string(kPrefixAccess) + *access;
  o["token_type"] = "Bearer";
  // The lifetime in whole seconds, any fraction dropped: 1 hour gives 3600.
  o["expires_in"] = std::chrono::duration_cast<std::chrono::seconds>(cfg_.AccessTokenTTL).count();
  o["refresh_token"] = std::string(kPrefixRefresh) + *refresh;
  o["scope"] = effectiveScope;
  core::HandlerResponse res = writeJSON(200, o);
  // Token answers are never cached (RFC 6749, section 5.1).
  res.set("Cache-Control", "no-store");
  res.set("Pragma", "no-cache");
  return res;
}

}  // namespace velloran::oauth2
