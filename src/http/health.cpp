/*
 * Builds the server's own small answers: probe and health replies, the verification token, the 405
 * refusal, and the two strings that identify an instance. Each handler factory returns a closure
 * that holds its settings and fills the response before it returns. The readiness flag is shared
 * state: the health answer reports it inside a body that is 200 either way, while the readiness
 * answer turns it into the status code. The revision and fingerprint reach the health handler as
 * finished strings, so it does no hashing per request.
 */
#include <cstdio>

#include "buildinfo/buildinfo.hpp"
#include "core/crypto.hpp"
#include "core/hex.hpp"
#include "core/json_writer.hpp"
#include "core/text_format.hpp"
#include "http/endpoints.hpp"
#include "http/middlewares.hpp"

namespace velloran::http {

Handler HealthHandler(std::string version, core::WallTime start, ReadyFlag ready, std::string revision,
                      std::string fingerprint, const core::Clock& clock, store::SharedPtr shared) {
  if (version.empty()) version = "unknown";
  // The clock is captured by reference and must outlive the handler; everything else is copied.
  // The copied pointers still share their targets, so readiness and store state are read afresh on
  // each request.
  return [=, &clock](Exchange& ex) {
    // Rounds to the nearest second, so 1.6 s counts as 2 s.
    const auto uptime = std::chrono::round<std::chrono::seconds>(clock.now() - start);
    std::string body;
    core::JsonWriter w(body);
    w.beginObject()
        .key("status").string("ok")
        .key("version").string(version)
        .key("uptime").string(core::formatDuration(uptime))
        .key("ready").boolean(ready->load())
        .key("commit").string(revision)
        .key("config_fingerprint").string(fingerprint)
        .key("shared_store").string(store::healthText(shared.get()))
        .endObject();
    body.push_back('\n');
    ex.res.result(status::ok);
    ex.res.set(field::content_type, "application/json");
    ex.res.body() = std::move(body);
  };
}

Handler LivenessHandler() {
  return [](Exchange& ex) { setPlain(ex.res, status::ok, "OK"); };
}

Handler ReadinessHandler(ReadyFlag ready) {
  return [ready = std::move(ready)](Exchange& ex) {
    if (ready->load()) return setPlain(ex.res, status::ok, "READY");
    setPlain(ex.res, status::service_unavailable, "NOT READY");
  };
}

std::pair<std::string, bool> buildCommit() {
  const std::string_view rev = buildinfo::revision();
  if (rev.empty()) return {"unknown", buildinfo::modified()};
  // substr cuts at the end of a shorter revision, so one under 12 characters is returned whole.
  return {std::string(rev.substr(0, 12)), buildinfo::modified()};
}

std::string configFingerprint(const ServerOptions& opts, std::string_view rootRedirect,
                              std::string_view trustProxyHeader) {
  const auto b = [](bool v) { return v ? "true" : "false"; };
  const oauth2::Config& oa = opts.OAuth2;
  // The text is one name=value line per setting in a fixed order. Changing a name, the order or a
  // format changes the fingerprint even when the settings are the same.
  std::string text;
  text += "port=" + std::to_string(opts.Port) + "\n";
  text += std::string("hosted_mode=") + b(opts.Hosted) + "\n";
  text += std::string("oauth2_enabled=") + b(oa.Enabled) + "\n";
  text += "oauth2_issuer=" + oa.Issuer + "\n";
  text += "access_ttl=" + core::formatDuration(oa.AccessTokenTTL) + "\n";
  text += "refresh_ttl=" + core::formatDuration(oa.RefreshTokenTTL) + "\n";
  text += "authcode_ttl=" + core::formatDuration(oa.AuthCodeTTL) + "\n";
  text += "rotation_grace=" + core::formatDuration(oa.RefreshRotationGrace) + "\n";
  text += std::string("open_clients=") + b(oa.OpenClients) + "\n";
  // Only the number of clients counts: replacing one with another leaves the fingerprint as it
  // was.
  text += "client_count=" + std::to_string(oa.Clients.size()) + "\n";
  text += "root_redirect=" + std::string(rootRedirect) + "\n";
  text += "trust_proxy_header=" + std::string(trustProxyHeader) + "\n";
  // With a key set, the digest is keyed by it, so instances with equal settings but different keys
  // differ, and the key itself stays out of the text.
  const std::string digest = oa.EncryptionKey.empty() ? core::sha256(text) : core::hmacSha256(oa.EncryptionKey, text);
  return core::hexEncode(digest).substr(0, 12);
}

void methodNotAllowed(Response& res, std::string_view allow) {
  res.set(field::allow, allow);
  setPlain(res, status::method_not_allowed, "method not allowed\n");
}

Handler openAIAppsChallengeHandler(std::string token) {
  return [token = std::move(token)](Exchange& ex) {
    // The method is checked before the token, so a POST gets 405 even when no token is configured.
    if (ex.req.method() != verb::get && ex.req.method() != verb::head) return methodNotAllowed(ex.res, "GET, HEAD");
    if (token.empty()) return setPlain(ex.res, status::not_found, "404 page not found\n");
    setPlain(ex.res, status::ok, token);
    ex.res.set(field::cache_control, "no-store");
  };
}

}  // namespace velloran::http
