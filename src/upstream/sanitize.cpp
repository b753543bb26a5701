#include "upstream/sanitize.hpp"

#include <re2/re2.h>

#include <atomic>

#include "core/json_decode.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/no_destructor.hpp"
#include "core/strings.hpp"
#include "core/text_format.hpp"
#include "core/utf8.hpp"

namespace velloran::upstream {

namespace {

// The three credential patterns, compiled once. RE2 runs in linear time, so
// hostile upstream text cannot stall a call.
// A JSON member's name may have lost its opening quote to an unterminated
// value before it ("api_key":"abc {"api_key":"key"}), so a name that starts
// at a word boundary counts too.
const RE2& jsonKeyMember() {
  static const core::NoDestructor<RE2> re(R"re((?i)(?:"|\b)api[_-]?key"\s*:\s*"[^"]*"?)re");
  return *re;
}
// A value already masked is matched whole, so masking twice changes nothing.
const RE2& keyParameter() {
  static const core::NoDestructor<RE2> re(R"re((?i)\bapi[_-]?key=(?:\[REDACTED\]|[^&\s"'\]}<>]*))re");
  return *re;
}
const RE2& bearerToken() {
  static const core::NoDestructor<RE2> re(R"re((?i)\bbearer\s+[a-z0-9._~+/=-]+)re");
  return *re;
}

bool isDropped(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0xFFFD;
}

std::atomic<bool>& unrecognized429Captured() {
  static std::atomic<bool> captured{false};
  return captured;
}

// A non-empty string member (an exact number is a number, not a text).
const boost::json::string* textMember(const boost::json::value& v) {
  const auto* s = v.if_string();
  if (s == nullptr || s->empty() || core::isExactNumber(*s)) return nullptr;
  return s;
}

}  // namespace

std::string extractErrorMessage(const boost::json::object& body) {
  for (std::string_view key : {"messages", "message", "error", "errorMessage"}) {
    const auto* v = body.if_contains(key);
    if (v == nullptr) continue;
    if (const auto* s = textMember(*v)) return std::string(*s);
    if (v->is_object()) return core::toJson(*v);
  }
  if (const auto* v = body.if_contains("ErrorMessage")) {
    if (const auto* o = v->if_object()) {
      for (std::string_view key : {"msg", "Error", "error", "message"}) {
        const auto* inner = o->if_contains(key);
        if (inner == nullptr) continue;
        if (const auto* s = textMember(*inner)) return std::string(*s);
      }
      return core::toJson(*v);
    }
    if (const auto* s = textMember(*v)) return std::string(*s);
  }
  return {};
}

std::pair<QuotaBucket, bool> classifyQuotaBucket(std::string_view message) {
  const std::string lower = core::toLowerAscii(message);
  auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  if (has("per second")) return {"second", false};
  if (has("per minute")) return {"minute", false};
  if (has("per hour")) return {"hour", false};
  if (has("per day") || has("daily")) return {"day", false};
  if (has("monthly") || has("subscription")) return {"month", true};
  return {"", false};
}

std::string redactUpstreamText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const core::Utf8Rune r = core::decodeUtf8(text, i);
    if (r.size == 0) {  // an invalid byte reads as U+FFFD: dropped
      ++i;
      continue;
    }
    if (!isDropped(r.cp)) out.append(text.substr(i, r.size));
    i += r.size;
  }
  RE2::GlobalReplace(&out, jsonKeyMember(), R"("apiKey":"[REDACTED]")");
  RE2::GlobalReplace(&out, keyParameter(), "apiKey=[REDACTED]");
  RE2::GlobalReplace(&out, bearerToken(), "Bearer [REDACTED]");
  return out;
}

std::string sanitizeUpstreamMessage(std::string_view message) {
  if (message.empty()) return {};
  std::string out = redactUpstreamText(message);
  std::size_t points = 0;
  for (std::size_t i = 0; i < out.size();) {
    const core::Utf8Rune r = core::decodeUtf8(out, i);
    if (++points > 500) {
      out.resize(i);
      out += "...";
      break;
    }
    i += r.size == 0 ? 1 : r.size;
  }
  return out;
}

std::string redactKeyParameters(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, keyParameter(), "apiKey=[REDACTED]");
  return out;
}

core::Error redactURLError(const core::Error& err) {
  const auto* u = err.payload<URLError>();
  if (u == nullptr) return err;
  std::string redacted = redactKeyParameters(u->URL);
  if (redacted == u->URL) return err;
  return core::Error::Of(URLError{u->Op, std::move(redacted), u->Err});
}

void captureUnrecognized429(std::string_view service, std::string_view key, std::string_view body,
                            const QuotaBucket& bucket) {
  if (!bucket.empty()) return;
  bool expected = false;
  if (!unrecognized429Captured().compare_exchange_strong(expected, true)) return;

  std::string text = redactUpstreamText(body);
  if (key.size() >= 8) {
    for (std::size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos)) {
      text.replace(pos, key.size(), "[REDACTED]");
      pos += 10;
    }
  }
  constexpr std::size_t kMaxBytes = 2048;
  if (text.size() > kMaxBytes) {
    std::size_t cut = kMaxBytes;
    // Step back over continuation bytes to the start of the character at the cut.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  core::logf(core::LogLevel::warn, "event=upstream_429_unrecognized service={} body={}", core::quote(service),
             core::quote(text));
}

namespace detail {
void resetUnrecognized429CaptureForTest() { unrecognized429Captured().store(false); }
}  // namespace detail

}  // namespace velloran::upstream
