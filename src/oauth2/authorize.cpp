// The authorization page of the OAuth2 facade and its form.
#include <chrono>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/text_format.hpp"
#include "core/url.hpp"
#include "oauth2/api_key.hpp"
#include "oauth2/config.hpp"
#include "oauth2/http_util.hpp"
#include "oauth2/page.hpp"
#include "oauth2/pkce.hpp"
#include "oauth2/resource.hpp"
#include "oauth2/server.hpp"

namespace velloran::oauth2 {

namespace {

constexpr std::string_view kCSRFCookie = "__csrf";

std::string trimmed(const Values& v, std::string_view key) { return std::string(core::trimSpace(firstValue(v, key))); }

// setSecurityHeaders(): what every page of the facade carries. The pages
// hold a CSRF token, a code or a user's answer: no cache keeps them.
void setSecurityHeaders(core::HandlerResponse& res) {
  res.set("X-Frame-Options", "DENY");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Content-Security-Policy", contentSecurityPolicy());
  res.set("Cache-Control", "no-store");
}

// cookieValue(): the first cookie named `name` in the Cookie header.
std::string cookieValue(std::string_view header, std::string_view name) {
  for (const std::string& piece : core::split(header, ';')) {
    const std::string_view kv = core::trimSpace(piece);
    // Only the first '=' splits name from value, so a value may itself hold '=', as base64 padding
    // does.
    const std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos || kv.substr(0, eq) != name) continue;
    std::string_view v = kv.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return "";
}

// displayHost(): where the page says the code goes.
std::string displayHost(std::string_view redirectURI) {
  auto u = core::parseURL(redirectURI);
  // An address that cannot be parsed or has no host is shown whole, so the user still sees
  // something to judge.
  if (!u || u->host.empty()) return std::string(redirectURI);
  if (u->scheme == "http" || u->scheme == "https") return u->hostAndPort();
  return u->scheme + "://" + u->hostAndPort();
}

// regexEscape(): `s` as literal text of an HTML pattern attribute.
std::string regexEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Puts a backslash before each character of this set, so a-b. becomes a\-b\. and matches only
    // itself.
    if (std::string_view("\\^$.|?*+()[]{}/-").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string yearText(core::WallTime now) {
  return std::to_string(
      static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year()));
}

core::HandlerResponse htmlPage(const Template& page, const PageValues& values, int status = 200) {
  auto html = page.render(values);
  if (!html) return plainText(500, "internal server error\n");  // a bug in a built-in page
  core::HandlerResponse res;
  res.status = status;
  setSecurityHeaders(res);
  res.set("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(*html);
  return res;
}

}  // namespace

// An empty result means no objection. A request without a resource passes; one that names another
// address is refused, since codes are issued for mcpResource_ alone.
Server::ResourceCheck Server::resourceRefusal(const Values& values) const {
  auto requested = requestedResource(values);
  if (!requested) return {"resource_invalid", requested.error().text()};
  if (*requested && **requested != mcpResource_) {
    return {"resource_mismatch", "resource is not this server's MCP endpoint"};
  }
  return {};
}

core::HandlerResponse Server::handleAuthorize(const core::HandlerRequest& req) {
  if (req.method == "POST") return submitAuthorizeForm(req);
  return renderAuthorizeForm(req);
}

// Checks the request, then renders the form with the request's values as its fields. No session is
// stored here: the submitted form carries the values back, and submitAuthorizeForm() checks them
// again.
core::HandlerResponse Server::renderAuthorizeForm(const core::HandlerRequest& req) const {
  const Values q = parseQueryLenient(req.rawQuery());
  // The empty form stands in for a POST body; oauthError() reads the query from the request
  // itself.
  const Values none;
  constexpr RequestStage kUnchecked = RequestStage::Unchecked;
  if (firstValue(q, "response_type") != "code") {
    return oauthError(req, none, kUnchecked, 400, "invalid_request", "response_type_unsupported",
                      "response_type must be code");
  }
  const std::string clientId = trimmed(q, "client_id");
  const std::string redirectURI = trimmed(q, "redirect_uri");
  if (clientId.empty() || redirectURI.empty()) {
    return oauthError(req, none, kUnchecked, 400, "invalid_request", "fields_missing",
                      "client_id and redirect_uri are required");
  }
  std::string clientName;
  // clientName is filled only for a client with a metadata document; otherwise it stays empty and
  // the page makes no claim about the name.
  if (auto refused = clientRefusal(req, none, clientId, redirectURI, &clientName)) return std::move(*refused);
  const std::string method = firstValue(q, "code_challenge_method");
  if (auto err = ValidateCodeChallenge(method, firstValue(q, "code_challenge"))) {
    return oauthError(req, none, kUnchecked, 400, "invalid_request", "challenge_invalid", err.text());
  }
  const auto resource = resourceRefusal(q);
  if (!resource.empty()) return oauthError(req, none, kUnchecked, 400, "invalid_target", resource.reason, resource.text);
  // 32 random bytes make the token. It goes into both the form field and the cookie, and the POST
  // must bring the two back equal. The URL alphabet keeps out characters that would need quoting
  // in a cookie.
  auto csrfBytes = core::randomBytes(32);
  if (!csrfBytes) return plainText(500, "internal server error\n");
  const std::string csrf = core::base64Encode(*csrfBytes, core::Base64::Url);

  PageValues v = pageValues();
  v["ResponseType"] = {firstValue(q, "response_type")};
  v["ClientID"] = {clientId};
  v["ClientClaim"] = {""};
  if (!clientName.empty()) {
    auto claim = clientClaimTemplate().render({{"ClientName", {clientName}}});
    if (!claim) return plainText(500, "internal server error\n");  // a bug in a built-in page
    v["ClientClaim"] = {std::move(*claim)};
  }
  v["RedirectURI"] = {redirectURI};
  v["RedirectHost"] = {displayHost(redirectURI)};
  v["Scope"] = {firstValue(q, "scope")};
  v["State"] = {firstValue(q, "state")};
  v["CodeChallenge"] = {firstValue(q, "code_challenge")};
  // An absent method is written out as S256, the same default that the POST applies.
  v["CodeChallengeMethod"] = {method.empty() ? "S256" : method};
  // Stays blank when the client named no resource; the POST drops a blank field before it checks
  // the resource.
  v["Resource"] = {hasKey(q, "resource") ? mcpResource_ : std::string()};
  v["CSRFToken"] = {csrf};
  v["SignupURL"] = {signupURL(tokenFamily(redirectURI, clientId))};
  v["AccountURL"] = {std::string(kAccountKeysPage)};
  v["DocsURL"] = {std::string(kMCPDocsPage)};
  v["KeyPrefix"] = {std::string(kAPIKeyPrefix)};
  // The browser then asks for the literal prefix followed by at least one character; the server's
  // own checks of the key are in submitAuthorizeForm().
  v["KeyPattern"] = {regexEscape(kAPIKeyPrefix) + ".+"};
  core::HandlerResponse res = htmlPage(authorizeTemplate(), v);
  // The path limits the cookie to this endpoint, and Strict keeps it off cross-site requests, so a
  // form posted from another site arrives without it and fails the comparison. After 3600 seconds
  // the cookie is gone and the page must be loaded again.
  res.headers.emplace_back("Set-Cookie", std::string(kCSRFCookie) + "=" + csrf +
                                             "; Path=/oauth/authorize; Max-Age=3600; HttpOnly; Secure; SameSite=Strict");
  return res;
}

// Turns a valid form into an encrypted authorization code on the client's redirect address. The
// CSRF test comes before any other field is judged. The stage passed to oauthError() follows the
// checks: Unchecked until client, redirect address and challenge have passed, then WellFormed,
// with OnPage for the malformed key that the user can paste again.
core::HandlerResponse Server::submitAuthorizeForm(const core::HandlerRequest& req) {
  constexpr RequestStage kUnchecked = RequestStage::Unchecked;
  auto parsed = readForm(req);
  if (!parsed) return oauthError(req, {}, kUnchecked, 400, "invalid_request", "body_invalid", "invalid form body");
  const Values& form = *parsed;
  const std::string cookie = cookieValue(req.header("Cookie"), kCSRFCookie);
  // A missing cookie and a missing field would both be empty and compare equal, so an empty cookie
  // is refused first.
  if (cookie.empty() || !core::constantTimeEqual(cookie, firstValue(form, "csrf_token"))) {
    return oauthError(req, form, kUnchecked, 403, "invalid_request", "csrf_failed", "CSRF validation failed");
  }
  if (firstValue(form, "response_type") != "code") {
    return oauthError(req, form, kUnchecked, 400, "invalid_request", "response_type_unsupported",
                      "response_type must be code");
  }
  const std::string clientId = trimmed(form, "client_id");
  const std::string redirectURI = trimmed(form, "redirect_uri");
  const std::string apiKey = trimmed(form, "api_key");
  const std::string challenge = trimmed(form, "code_challenge");
  std::string method = trimmed(form, "code_challenge_method");
  // Set before validation, so the code records the method that the challenge was checked under.
  if (method.empty()) method = "S256";
  if (clientId.empty() || redirectURI.empty() || apiKey.empty()) {
    return oauthError(req, form, kUnchecked, 400, "invalid_request", "fields_missing",
                      "client_id, redirect_uri and api_key are required");
  }
  // The fields come from the browser and may differ from those the page was rendered with, so
  // client and address are checked again. The name is not needed here, hence nullptr.
  if (auto refused = clientRefusal(req, form, clientId, redirectURI, nullptr)) return std::move(*refused);
  if (auto err = ValidateCodeChallenge(method, challenge)) {
    return oauthError(req, form, kUnchecked, 400, "invalid_request", "challenge_invalid", err.text());
  }
  // Well formed from here on: errors go back to the client.
  // The page's form always has the field; blank, the client named none.
  Values named = form;
  // Removes the blank field only from the copy; the error path still gets the form as sent.
  std::erase_if(named, [](const auto& kv) { return kv.first == "resource" && core::isBlank(kv.second); });
  if (const auto resource = resourceRefusal(named); !resource.empty()) {
    return oauthError(req, form, RequestStage::WellFormed, 400, "invalid_target", resource.reason, resource.text);
  }
  // Counts the bytes of the trimmed key: 31 are refused, 32 pass.
  if (apiKey.size() < kMinAPIKeyLength) {
    return oauthError(req, form, RequestStage::WellFormed, 400, "access_denied", "key_too_short",
                      "api key is too short");
  }
  // The key becomes an upstream header: one with a line break (or any other
  // white space or control character) inside is refused here, on the page,
  // where the user can paste it again.
  if (containsWhitespaceOrControl(apiKey)) {
    return oauthError(req, form, RequestStage::OnPage, 400, "access_denied", "key_malformed",
                      "api key contains whitespace or control characters");
  }

  // Read once, so that the issue time and the expiry of the code share one starting point.
  const core::WallTime now = clock_.now();
  TokenClaims code;
  code.Type = std::string(kTypeAuthorizationCode);
  code.Issuer = cfg_.Issuer;
  code.ClientID = clientId;
  code.RedirectURI = redirectURI;
  code.Scope = trimmed(form, "scope");
  // The API key travels inside the code itself, which is why the claims leave here only in
  // encrypted form.
  code.APIKey = apiKey;
  code.CodeChallenge = challenge;
  code.CodeChallengeMethod = method;
  // Set even when the client named no resource, so that such a code is bound to this endpoint too.
  code.Resource = mcpResource_;
  code.IssuedAt = now;
  code.ExpiresAt = now + std::chrono::duration_cast<core::WallTime::duration>(cfg_.AuthCodeTTL);
  auto sealed = codec_.Encrypt(code);
  if (!sealed) {
    return oauthError(req, form, RequestStage::WellFormed, 500, "server_error", "encrypt_failed",
                      "could not issue authorization code");
  }
  auto u = core::parseURL(redirectURI);
  if (!u) {
    return oauthError(req, form, RequestStage::WellFormed, 400, "invalid_request", "redirect_invalid",
                      "redirect_uri is invalid");
  }
  // Starts from the address's own query, so a parameter the client put there is kept: ?a=1 goes
  // out with code, iss and any state added.
  Values q = parseQueryLenient(u->query);
  setValue(q, "code", std::string(kPrefixCode) + *sealed);
  if (const std::string state = trimmed(form, "state"); !state.empty()) setValue(q, "state", state);
  setValue(q, "iss", issuerBase());
  u->query = encodeQuery(std::move(q));
  u->hasQuery = true;
  return renderSuccessRedirect(u->str());
}

core::HandlerResponse Server::renderSuccessRedirect(const std::string& redirectURL) const {
  PageValues v = pageValues();
  v["RedirectURL"] = {redirectURL, isSafeNativeRedirect(redirectURL)};
  v["Year"] = {yearText(clock_.now())};
  return htmlPage(successTemplate(), v);
}

bool Server::documentClient(std::string_view clientId) const {
  // A client in the configuration keeps its configured rules even if its id is an https URL.
  // Without a document store, no id counts as a document client.
  return documents_ && isClientMetadataURL(clientId) && !cfg_.Clients.contains(std::string(clientId));
}

// Returns nullopt when the client may use the address, otherwise the finished error answer.
// Document clients are judged by their document, the others by cfg_. clientName may be null, and
// it is written only when a document has accepted the address.
std::optional<core::HandlerResponse> Server::clientRefusal(const core::HandlerRequest& req, const Values& form,
                                                           std::string_view clientId, std::string_view redirectURI,
                                                           std::string* clientName) const {
  constexpr RequestStage kUnchecked = RequestStage::Unchecked;
  if (!documentClient(clientId)) {
    if (cfg_.IsRedirectURIAllowed(clientId, redirectURI)) return std::nullopt;
    return oauthError(req, form, kUnchecked, 400, "invalid_request", "redirect_not_allowed",
                      "redirect_uri is not allowed");
  }
  auto doc = documents_->Get(req.ctx, clientId);
  if (!doc) {
    core::logf(core::LogLevel::warn, "oauth2: client metadata document {} refused: {}", core::quote(clientId),
               core::quote(doc.error().text()));
    return oauthError(req, form, kUnchecked, 400, "invalid_client", "client_metadata_invalid",
                      doc.error().text());
  }
  if (!doc->allowsRedirect(redirectURI)) {
    return oauthError(req, form, kUnchecked, 400, "invalid_request", "redirect_not_allowed",
                      "redirect_uri is not one of the client metadata document's redirect_uris");
  }
  if (clientName) *clientName = doc->ClientName;
  return std::nullopt;
}

// Decides whether the error of an unchecked request may be sent by redirect: to a registered
// address, or to http or https on a loopback host in an allowed format. For other addresses
// oauthError() does not redirect at that stage.
bool Server::redirectTrustedForErrors(std::string_view clientId, std::string_view redirectURI) const {
  if (cfg_.IsRedirectURIRegistered(clientId, redirectURI)) return true;
  if (!isRedirectURIFormatAllowed(redirectURI)) return false;
  auto u = core::parseURL(core::trimSpace(redirectURI));
  return u && (u->scheme == "http" || u->scheme == "https") && isLoopbackHost(u->host);
}

// Apart from a render failure, answers with an HTML error page, a JSON body or a 302 to the
// client. It first collects the client's id, address and state, the query taking precedence over
// the form, then lets the stage decide how far that address may be used.
core::HandlerResponse Server::oauthError(const core::HandlerRequest& req, const Values& form, RequestStage stage,
                                         int status, std::string_view code, std::string_view reason,
                                         std::string_view description) const {
  recordOAuthError("/oauth/authorize", code, reason);
  const Values query = parseQueryLenient(req.rawQuery());
  const auto pick = [&](std::string_view key) {
    std::string v(core::trimSpace(firstValue(query, key)));
    if (v.empty()) v = std::string(core::trimSpace(firstValue(form, key)));
    return v;
  };
  std::string redirect(core::trimSpace(firstValue(query, "redirect_uri")));
  // Unlike pick, a redirect_uri that is present but blank in the query does not fall back to the
  // form; it leaves no address to go to.
  if (!hasKey(query, "redirect_uri")) redirect = std::string(core::trimSpace(firstValue(form, "redirect_uri")));
  const std::string clientId = pick("client_id");
  const std::string state = pick("state");

  PageValues v = pageValues();
  v["Error"] = {std::string(code)};
  v["Description"] = {std::string(description)};
  v["ReturnLink"] = {""};
  v["Year"] = {yearText(clock_.now())};
  // A client named by its metadata document whose request is not yet known
  // good: its redirect address is unverified, so the page has no way back.
  if (stage == RequestStage::Unchecked && documentClient(clientId)) return htmlPage(errorTemplate(), v, status);

  boost::json::object body;
  body["error"] = code;
  if (!description.empty()) body["error_description"] = description;
  // No redirect address that this client may use: nowhere to send the user.
  if (redirect.empty() || !cfg_.IsRedirectURIAllowed(clientId, redirect)) return writeJSON(status, body);
  auto u = core::parseURL(redirect);
  if (!u) return writeJSON(status, body);
  Values q = parseQueryLenient(u->query);
  setValue(q, "error", std::string(code));
  if (!description.empty()) setValue(q, "error_description", std::string(description));
  if (!state.empty()) setValue(q, "state", state);
  setValue(q, "iss", issuerBase());
  u->query = encodeQuery(std::move(q));
  u->hasQuery = true;
  const std::string errorURL = u->str();

  // WellFormed redirects at once, Unchecked only to an address trusted for errors, and OnPage
  // never, so there the user stays on the facade's page.
  const bool redirects = stage == RequestStage::WellFormed ||
                         (stage == RequestStage::Unchecked && redirectTrustedForErrors(clientId, redirect));
  if (redirects) {
    core::HandlerResponse res;
    res.status = 302;
    res.set("Location", errorURL);
    return res;
  }
  // The facade's own page, with the way back as a link the user may follow.
  PageValues link;
  link["RedirectHost"] = {displayHost(redirect)};
  link["ReturnURL"] = {errorURL, isSafeNativeRedirect(errorURL)};
  auto returnLink = returnLinkTemplate().render(link);
  if (!returnLink) return plainText(500, "internal server error\n");  // a bug in a built-in page
  v["ReturnLink"] = {std::move(*returnLink)};
  return htmlPage(errorTemplate(), v, status);
}

}  // namespace velloran::oauth2
