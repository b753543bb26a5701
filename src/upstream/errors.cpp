/*
 * Defines the errors of the upstream client: shared sentinels for fixed conditions, and payload
 * types whose text() words the failure and whose category() sorts it for the caller.
 * UnauthorizedError and InvalidParamsError borrow their wording from a sentinel, while JSONError
 * and URLError wrap another error and take over its category when it has one. The is() methods
 * define which targets a payload matches beyond itself, which URLError::Timeout() uses to
 * recognise an expired deadline.
 */
#include "upstream/errors.hpp"

#include <fmt/format.h>

#include "core/defaults.hpp"
#include "core/no_destructor.hpp"
#include "core/strings.hpp"
#include "core/text_format.hpp"
#include "upstream/sanitize.hpp"

namespace velloran::upstream {

// Like the other sentinels below, it is a function-local static: built on the first call, with
// initialisation safe across threads, and the same object is returned from then on.
const core::Error& errTokenRequired() {
  static const core::NoDestructor<core::Error> e(
      core::Error::New("API token is required", core::Category::MissingToken));
  return *e;
}

const core::Error& errRefused() {
  static const core::NoDestructor<core::Error> e(core::Error::New(
      "Velloran API refused the request: the account may have no credits left for this product, "
      "the API key may be wrong or disabled, or an IP allowlist on the account may not include "
      "this server. Check credits and API keys at " +
          std::string(defaults::kProductsPageURL),
      core::Category::Refused));
  return *e;
}

const core::Error& errInvalidParams() {
  static const core::NoDestructor<core::Error> e(core::Error::New(
      "VelloranAPI was unable to process this request due to invalid parameters", core::Category::InvalidParams));
  return *e;
}

const core::Error& errRateLimited() {
  static const core::NoDestructor<core::Error> e(
      core::Error::New("the request was rate limited", core::Category::RateLimited));
  return *e;
}

const core::Error& errInvalidHeaderValue() {
  static const core::NoDestructor<core::Error> e(core::Error::New("invalid header value"));
  return *e;
}

// Carries the Transport category, which JSONError and URLError pass on when this is the error they
// wrap.
const core::Error& errConnectionReset() {
  static const core::NoDestructor<core::Error> e(
      core::Error::New("connection reset by peer", core::Category::Transport));
  return *e;
}

const core::Error& errUnexpectedEOF() {
  static const core::NoDestructor<core::Error> e(
      core::Error::New("unexpected EOF", core::Category::Transport));
  return *e;
}

namespace {
// Puts the upstream's own words, sanitized and then quoted, before the fixed explanation. With no
// message the sentinel's text stands alone.
std::string withMessage(const std::string& message, const core::Error& sentinel) {
  if (message.empty()) return sentinel.text();
  return core::quote(sanitizeUpstreamMessage(message)) + ": " + sentinel.text();
}
}  // namespace

std::string UnauthorizedError::text() const { return withMessage(Message, errRefused()); }

std::string InvalidParamsError::text() const { return withMessage(Message, errInvalidParams()); }

std::string TooManyRequestsError::text() const {
  std::string out;
  // Terminal replaces the waiting advice altogether, so no number of seconds appears; the tool
  // hint and the upstream message can still follow.
  if (Terminal) {
    out = "Rate limit exceeded and cannot recover by waiting (likely a monthly subscription quota). "
          "Stop retrying and surface this to the user. Suggest checking the VelloranAPI dashboard "
          "or upgrading the plan.";
  } else {
    // Zero stands for no known wait and is shown as 30 seconds; other values are shown unchanged.
    const std::int64_t wait = RetryAfterSeconds == 0 ? 30 : RetryAfterSeconds;
    if (!Bucket.empty()) {
      out = fmt::format("Rate limit exceeded on the per-{} quota. Wait {} seconds before retrying.",
                        Bucket, wait);
    } else {
      out = fmt::format("Rate limit exceeded. Wait {} seconds before retrying.", wait);
    }
    out += " Do not retry more than once without user approval.";
  }
  if (!SuggestedTool.empty()) {
    out += fmt::format(
        " If you are processing many inputs in a loop, switch to {} which accepts arrays in a "
        "single call.",
        core::quote(SuggestedTool));
  }
  if (!Message.empty()) {
    out += fmt::format(" Upstream message: {}.", core::quote(sanitizeUpstreamMessage(Message)));
  }
  return out;
}

// Depends on Bucket alone: "month" means an exhausted quota, and Terminal affects only the text.
core::Category TooManyRequestsError::category() const {
  return Bucket == "month" ? core::Category::QuotaExhausted : core::Category::RateLimited;
}

namespace {
// The split is at 500: 499 gives HTTPError and 500 gives ServerError.
core::Category statusCategory(int code) {
  return code < 500 ? core::Category::HTTPError : core::Category::ServerError;
}
}  // namespace

std::string HTTPStatusError::text() const {
  return fmt::format("API returned error status {}: {}", StatusCode, Status);
}

// Matches by type, not by value: an error with status 404 matches a target with status 503.
bool HTTPStatusError::is(const core::Error& target) const {
  return target.payload<HTTPStatusError>() != nullptr;
}

core::Category HTTPStatusError::category() const { return statusCategory(StatusCode); }

std::string UpstreamStatusError::text() const {
  return fmt::format("API returned error status {}: {}", StatusCode, core::quote(Message));
}

core::Category UpstreamStatusError::category() const {
  // A 409 with this phrase is put down to the URL that was asked for, so it counts as bad input.
  // The message is lowered first, so its letter case does not matter; the same phrase under
  // another status changes nothing.
  if (StatusCode == 409 && core::toLowerAscii(Message).find("requested url is unreachable") != std::string::npos) {
    return core::Category::InvalidParams;
  }
  return statusCategory(StatusCode);
}

std::string JSONError::text() const { return "failed to parse JSON response: " + Parent.text(); }

bool JSONError::is(const core::Error& target) const {
  return target.payload<JSONError>() != nullptr;
}

// A classified cause wins, so a body lost to errConnectionReset() stays Transport; BadResponse is
// left for causes without a category.
core::Category JSONError::category() const {
  const core::Category read = Parent.category();
  return read != core::Category::Unclassified ? read : core::Category::BadResponse;
}

std::string URLError::text() const { return Op + " " + core::quote(URL) + ": " + Err.text(); }

// A failed parse is the caller's mistake whatever Err says, so it is tested first. Otherwise Err's
// category is used, with Transport as the fallback.
core::Category URLError::category() const {
  if (Op == "parse") return core::Category::BadArguments;
  const core::Category failed = Err.category();
  return failed != core::Category::Unclassified ? failed : core::Category::Transport;
}

// True for an expired deadline anywhere core::is finds one, or for a NetworkError whose own flag
// says it timed out.
bool URLError::Timeout() const {
  if (core::is(Err, core::errDeadlineExceeded())) return true;
  const auto* net = core::as<NetworkError>(Err);
  return net != nullptr && net->Timeout;
}

// An unset Cause gives an empty list rather than a list holding an empty error.
std::vector<core::Error> NetworkError::causes() const {
  if (Cause) return {Cause};
  return {};
}

// Lets a timed-out network error match errDeadlineExceeded(), so callers can test for both kinds
// of timeout in one way.
bool NetworkError::is(const core::Error& target) const {
  return Timeout && target == core::errDeadlineExceeded();
}

}  // namespace velloran::upstream
