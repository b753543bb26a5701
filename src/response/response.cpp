#include "response/response.hpp"

#include "args/errors.hpp"
#include "args/validation.hpp"
#include "core/context.hpp"
#include "core/defaults.hpp"
#include "core/json_writer.hpp"
#include "core/strings.hpp"
#include "upstream/errors.hpp"

namespace velloran::response {

std::string PricingURL() {
  return std::string(defaults::kPricingPage) +
         "?utm_source=mcp-server&utm_medium=in-product&utm_campaign=credit_threshold";
}

std::string monthlyLimitNotice() {
  return "\xF0\x9F\x9A\xAB You've reached your monthly credit limit. Plans: " + PricingURL();
}

std::string responseKey(std::string_view branding) {
  return std::string(branding.empty() ? defaults::kBranding : branding) + "_response";
}

namespace {

// envelope(): the success result around what `write` writes. Hidden
// characters are left out as the text is written, which is what cleaning the
// text afterwards would do, so the cleaning hook passes it by.
mcp::CallToolResult envelope(std::string_view branding, const std::function<void(core::JsonWriter&)>& write) {
  std::string out;
  core::JsonWriter w(out, core::JsonWriter::Hidden::Drop);
  w.beginObject().key(responseKey(branding));
  write(w);
  w.endObject();
  mcp::CallToolResult r = mcp::CallToolResult::text(std::move(out));
  r.content.front().cleanJSON = w.withoutHidden();
  return r;
}

}  // namespace

core::Result<mcp::CallToolResult> JSONWritten(std::string_view branding,
                                              const std::function<void(core::JsonWriter&)>& write) {
  return envelope(branding, write);
}

core::Result<mcp::CallToolResult> JSON(std::string_view branding, const boost::json::value& value) {
  // The writer cannot fail: values that JSON cannot hold are written as null.
  return envelope(branding, [&value](core::JsonWriter& w) { w.value(value); });
}

mcp::CallToolResult ErrorWithCause(const core::Error& err, std::string_view cause) {
  std::string text = err ? err.text() : "internal error";
  mcp::CallToolResult r;
  r.isError = true;
  r.meta["errorCause"] = std::string(cause);
  if (const auto* tm = core::as<upstream::TooManyRequestsError>(err)) {
    r.meta["retryAfterSeconds"] = tm->RetryAfterSeconds;
    r.meta["quotaBucket"] = tm->Bucket;
    r.meta["terminal"] = tm->Terminal;
    if (!tm->SuggestedTool.empty()) r.meta["suggestedAlternative"] = tm->SuggestedTool;
    if (tm->Bucket == "month") text += "\n\n" + monthlyLimitNotice();
  }
  r.content.push_back(mcp::Content::makeText(std::move(text)));
  return r;
}

mcp::CallToolResult Error(const core::Error& err) { return ErrorWithCause(err, CauseOf(err)); }

namespace {

template <class T, class Pred>
bool hasMatching(const core::Error& err, Pred pred) {
  if (!err) return false;
  if (const T* p = err.template payload<T>(); p && pred(*p)) return true;
  for (const core::Error& c : err.causes()) {
    if (hasMatching<T>(c, pred)) return true;
  }
  return false;
}

template <class T>
bool has(const core::Error& err) {
  return hasMatching<T>(err, [](const T&) { return true; });
}

bool statusBelow500(int code) { return code < 500; }

}  // namespace

std::string CauseOf(const core::Error& err) {
  using namespace upstream;
  if (!err) return "internal";
  if (has<args::ValidationError>(err) || has<ArgumentError>(err) || core::is(err, args::errInvalidInput())) {
    return "bad_arguments";
  }
  if (hasMatching<URLError>(err, [](const URLError& u) { return u.Op == "parse"; })) return "bad_arguments";
  if (const auto* tm = core::as<TooManyRequestsError>(err)) {
    return tm->Bucket == "month" ? "quota_exhausted" : "rate_limited";
  }
  if (core::is(err, errRefused())) return "upstream_refused";
  if (core::is(err, errInvalidParams())) return "upstream_invalid_params";
  if (core::is(err, errTokenRequired())) return "missing_token";
  if (hasMatching<UpstreamStatusError>(err, [](const UpstreamStatusError& u) {
        return u.StatusCode == 409 &&
               core::toLowerAscii(u.Message).find("requested url is unreachable") != std::string::npos;
      })) {
    return "upstream_invalid_params";
  }
  const auto* us = core::as<UpstreamStatusError>(err);
  const auto* hs = core::as<HTTPStatusError>(err);
  if ((us && statusBelow500(us->StatusCode)) || (hs && statusBelow500(hs->StatusCode))) {
    return "upstream_http_error";
  }
  if (us || hs) return "upstream_5xx";
  if (core::is(err, core::errCanceled())) return "canceled";
  if (core::is(err, core::errDeadlineExceeded())) return "timeout";
  const bool netTimeout = hasMatching<NetworkError>(err, [](const NetworkError& n) { return n.Timeout; }) ||
                          hasMatching<URLError>(err, [](const URLError& u) { return u.Timeout(); });
  if (netTimeout) return "timeout";
  if (has<NetworkError>(err) || has<URLError>(err)) return "transport";
  if (has<JSONError>(err)) return "bad_response";
  if (core::is(err, errConnectionReset()) || core::is(err, errUnexpectedEOF())) return "transport";
  return "internal";
}

std::string ResultCause(const mcp::CallToolResult& result) {
  if (const auto* c = result.meta.if_contains("errorCause"); c && c->is_string() && !c->get_string().empty()) {
    return std::string(c->get_string());
  }
  return "unknown";
}

}  // namespace velloran::response
