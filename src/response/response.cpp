/*
 * Builds the results that tools return: a JSON envelope for success, and for failure a text with
 * machine-readable details in `meta`. Both JSON functions go through envelope(), which puts the
 * value under a key made from the branding. Error() turns the error's category into a cause word
 * and ErrorWithCause() stores it as `errorCause`, where ResultCause() reads it back later.
 */
#include "response/response.hpp"

#include "core/defaults.hpp"
#include "core/json_writer.hpp"
#include "upstream/errors.hpp"

namespace velloran::response {

std::string PricingURL() {
  return std::string(defaults::kPricingPage) +
         "?utm_source=mcp-server&utm_medium=in-product&utm_campaign=credit_threshold";
}

std::string monthlyLimitNotice() {
  return "\xF0\x9F\x9A\xAB You've reached your monthly credit limit. Plans: " + PricingURL();
}

// An empty branding falls back to the default one, so the key never starts with a bare underscore.
std::string responseKey(std::string_view branding) {
  return std::string(branding.empty() ? defaults::kBranding : branding) + "_response";
}

namespace {

// envelope(): the success result around what `write` writes. Hidden
// characters are left out as the text is written, which is what cleaning the
// text afterwards would do, so the cleaning hook passes it by.
mcp::CallToolResult envelope(std::string_view branding, const std::function<void(core::JsonWriter&)>& write) {
  // The writer appends to `out`, so the text may be moved into the result only after endObject().
  // `write` has to produce exactly one JSON value, since it follows a key.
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

// Takes the cause from the caller, for when the category's own word does not fit. An empty error
// still gives a readable text, "internal error".
mcp::CallToolResult ErrorWithCause(const core::Error& err, std::string_view cause) {
  std::string text = err ? err.text() : "internal error";
  mcp::CallToolResult r;
  r.isError = true;
  r.meta["errorCause"] = std::string(cause);
  // Only a rate or quota error carries these extra fields. The suggested tool is left out when
  // empty, and the pricing notice follows the error text, after a blank line, only for the "month"
  // bucket.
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

// The cause word of each category.
std::string_view causeWord(core::Category category) {
  using C = core::Category;
  // There is no default case, so a compiler that checks enum switches can point out a category
  // added without a word. Internal and Unclassified leave the switch and share "internal".
  switch (category) {
    case C::BadArguments: return "bad_arguments";
    case C::RateLimited: return "rate_limited";
    case C::QuotaExhausted: return "quota_exhausted";
    case C::Refused: return "upstream_refused";
    case C::InvalidParams: return "upstream_invalid_params";
    case C::MissingToken: return "missing_token";
    case C::HTTPError: return "upstream_http_error";
    case C::ServerError: return "upstream_5xx";
    case C::Canceled: return "canceled";
    case C::Timeout: return "timeout";
    case C::Transport: return "transport";
    case C::BadResponse: return "bad_response";
    case C::Internal:
    case C::Unclassified: break;
  }
  return "internal";
}

}  // namespace

std::string CauseOf(const core::Error& err) { return std::string(causeWord(err.category())); }

// Gives "unknown" when the field is missing, is not a string or is empty. That keeps results
// without a recorded cause apart from those marked "internal".
std::string ResultCause(const mcp::CallToolResult& result) {
  if (const auto* c = result.meta.if_contains("errorCause"); c && c->is_string() && !c->get_string().empty()) {
    return std::string(c->get_string());
  }
  return "unknown";
}

}  // namespace velloran::response
