/*
 * Gets an API key from an Authorization header value and builds the reply for a request that has
 * no usable one. Extraction strips an optional bearer prefix, offers the rest to the decoder if
 * there is one, and otherwise judges it as a raw key. Failures set an invalidReason, an errorCode
 * or both, and the reply builder picks its description by such a code.
 */
#include "auth/bearer.hpp"

#include "core/json_writer.hpp"
#include "core/strings.hpp"
#include "core/text_format.hpp"
#include "oauth2/errors.hpp"

namespace velloran::auth {

namespace {

constexpr std::string_view kNeedsToken =
    "This MCP server requires an API token in the Authorization header to work. Please add the token to the "
    "Authorization header and try again.";

struct ErrorRow {
  std::string_view name;
  std::string description;
};

// Codes other than the two tested here get the general invalid_token row, so an unknown or empty
// code still yields a complete reply.
ErrorRow errorRow(std::string_view code) {
  if (code == "missing_api_key") return {"missing_api_key", "No API key was presented. " + std::string(kNeedsToken)};
  if (code == "malformed_api_key") {
    return {"malformed_api_key",
            "The presented API key is empty, too short, or contains whitespace/control characters. " +
                std::string(kNeedsToken)};
  }
  return {"invalid_token", std::string(kNeedsToken)};
}

std::string errorBody(std::string_view error, std::string_view description) {
  std::string out;
  core::JsonWriter w(out);
  w.beginObject().key("error").string(error).key("error_description").string(description).endObject();
  out.push_back('\n');
  return out;
}

}  // namespace

ExtractionResult ExtractTokenWithDecoder(std::string_view authorization, const AccessTokenDecoder& decoder) {
  ExtractionResult r;
  if (authorization.empty()) {
    r.errorCode = "missing_api_key";
    return r;
  }
  std::string_view candidate = core::trimSpace(authorization);
  // Seven is the length of "bearer " with its space, matched in any letter case. The second trim
  // removes extra spaces, so "BEARER   abc" leaves "abc"; a header without the prefix is taken
  // whole.
  if (candidate.size() >= 7 && core::equalsIgnoreCaseAscii(candidate.substr(0, 7), "bearer "))
    candidate = core::trimSpace(candidate.substr(7));

  if (decoder) {
    core::Result<std::string> key = decoder(candidate);
    // The decoder has three outcomes: a key, which is checked and settles the result either way; a
    // rejected envelope, which ends the call; and any other error, which falls through to the
    // raw-key check.
    if (key) {
      // The key inside goes into upstream headers: it meets the raw-key rule.
      if (key->size() < kMinKeyLength) {
        r.invalidReason = "oauth2 envelope rejected (embedded key too short)";
      } else if (containsWhitespaceOrControl(*key)) {
        r.invalidReason = "oauth2 envelope rejected (embedded key contains whitespace/control characters)";
      } else {
        r.ok = true;
        r.token = std::move(*key);
        r.validReason = "oauth2 access token validated (API key extracted from wrapped token)";
      }
      return r;
    }
    // Returning here keeps a sealed token that was refused from being tried again as a raw key,
    // where its length and characters alone could let it pass.
    if (core::is(key.error(), oauth2::errEnvelopeRejected())) {
      r.invalidReason = "oauth2 envelope rejected";
      return r;
    }
    // Not a sealed token: judged as a raw key below.
  }

  if (candidate.size() < kMinKeyLength || containsWhitespaceOrControl(candidate)) {
    // The reason records only the length, so the credential itself does not end up in it.
    r.invalidReason = "length=" + std::to_string(candidate.size());
    r.errorCode = "malformed_api_key";
    return r;
  }
  r.ok = true;
  r.token = std::string(candidate);
  r.validReason = "length=" + std::to_string(candidate.size());
  return r;
}

UnauthorizedResponse unauthorizedResponse(std::string_view issuer, std::string_view errorCode) {
  const ErrorRow row = errorRow(errorCode);
  UnauthorizedResponse res;
  // Trailing slashes are dropped from the issuer before paths are appended; otherwise the result
  // would contain "//oauth/authorize".
  std::string_view base = core::trimSpace(issuer);
  if (!base.empty()) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    res.headers.emplace_back(
        "WWW-Authenticate",
        "Bearer realm=" + core::quote("mcp") + ", error=" + core::quote("invalid_token") +
            ", error_description=" + core::quote("missing or invalid bearer token") +
            ", authorization_uri=" + core::quote(std::string(base) + "/oauth/authorize") +
            ", resource_metadata=" + core::quote(std::string(base) + "/.well-known/oauth-protected-resource"));
    res.headers.emplace_back("Content-Type", "application/json");
    // With an issuer, header and body both say invalid_token whatever errorCode was passed; the
    // code then affects only the description. Without one, the body carries the row's own name and
    // no WWW-Authenticate header is sent.
    res.body = errorBody("invalid_token", row.description);
    return res;
  }
  res.headers.emplace_back("Content-Type", "application/json");
  res.body = errorBody(row.name, row.description);
  return res;
}

}  // namespace velloran::auth
