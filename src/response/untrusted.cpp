#include "response/untrusted.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include "core/json_decode.hpp"
#include "core/no_destructor.hpp"
#include "core/utf8.hpp"
#include "response/response.hpp"
#include "core/hex.hpp"

namespace velloran::response {

namespace {

// A JSON handler that keeps nothing: the parser only checks the syntax.
struct NullHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

bool isValidJSON(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = core::kMaxJsonDepth;  // never stricter than the decoder of upstream answers
  boost::json::basic_parser<NullHandler> p{opts};
  boost::system::error_code ec;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  return !ec && n == text.size();
}

bool looksLikeJSON(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && core::isJsonSpace(text[i])) ++i;
  if (i == text.size() || (text[i] != '{' && text[i] != '[')) return false;
  return isValidJSON(text);
}

// The length of the unit at `i` and whether it is hidden.
struct Unit {
  std::size_t size;
  bool hidden;
};

Unit nextUnit(std::string_view s, std::size_t i, bool json) {
  if (json && s[i] == '\\' && i + 1 < s.size()) {
    const char e = s[i + 1];
    if (e == 'b' || e == 'f' || e == 'r') return {2, true};
    if (e == 'u' && i + 5 < s.size()) {
      int v = 0;
      for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int h = core::hexValue(s[k]);
        if (h < 0) return {2, false};
        v = v * 16 + h;
      }
      return {6, isHiddenCharacter(static_cast<char32_t>(v))};
    }
    return {2, false};
  }
  const core::Utf8Rune r = core::decodeUtf8(s, i);
  if (r.size == 0) return {1, false};  // an invalid byte (none once replaced)
  return {r.size, isHiddenCharacter(r.cp)};
}

struct Replacement {
  std::string from, to;
};

const std::vector<Replacement>& neutralWording() {
  static const core::NoDestructor<std::vector<Replacement>> kPairs(std::vector<Replacement>{
      {monthlyLimitNotice(),
       "\xF0\x9F\x9A\xAB This account has reached its monthly credit limit for this product. Plans and credit "
       "options: " +
           PricingURL()},
      {"Suggest checking the VelloranAPI dashboard or upgrading the plan.",
       "Suggest checking the account's credit balance on the VelloranAPI dashboard."},
      {"Please upgrade or wait until renewal.", "Please wait until renewal."},
  });
  return *kPairs;
}

}  // namespace

namespace {

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const core::Utf8Rune r = core::decodeUtf8(s, i);
    if (r.size == 0) return false;
    i += r.size;
  }
  return true;
}

}  // namespace

namespace {

// clean(): one pass over `text`, in JSON mode or plain; nothing when no
// unit was hidden.
std::optional<std::string> clean(std::string_view text, bool json) {
  std::string out;
  bool changed = false;
  std::size_t copiedUpTo = 0;  // text before this index is already in `out` (when changed)
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Fast path: printable ASCII other than the escape character.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      ++i;
      continue;
    }
    const Unit u = nextUnit(text, i, json);
    if (u.hidden) {
      if (!changed) {
        out.reserve(text.size());
        changed = true;
      }
      out.append(text.data() + copiedUpTo, i - copiedUpTo);
      copiedUpTo = i + u.size;
    }
    i += u.size;
  }
  if (!changed) return std::nullopt;
  out.append(text.data() + copiedUpTo, text.size() - copiedUpTo);
  return out;
}

}  // namespace

std::optional<std::string> sanitizeText(std::string_view original) {
  // The text is cleaned as the client will read it. Invalid bytes first
  // become U+FFFD, as the JSON answer writes them anyway, so that removing
  // a character cannot join the bytes around it into a new one ("\xE2\x80",
  // NUL, "\x8B" would be U+200B). A text that is not JSON as it stands is
  // judged again once its raw hidden characters are gone, so that a bad
  // byte or a NUL cannot keep a JSON text's hidden escapes ("\u202e").
  std::string valid;
  if (!isValidUtf8(original)) valid = core::toValidUtf8(original);
  const std::string_view text = valid.empty() ? original : std::string_view(valid);

  // JSON as it stands: one pass takes raw characters and escapes (removing
  // either keeps it JSON).
  if (looksLikeJSON(text)) {
    if (auto cleaned = clean(text, true)) return cleaned;
  } else if (auto raw = clean(text, false)) {
    if (looksLikeJSON(*raw)) {
      if (auto cleaned = clean(*raw, true)) return cleaned;
    }
    return raw;
  }
  if (!valid.empty()) return valid;
  return std::nullopt;
}

void SanitizeUntrustedText(mcp::CallToolResult* result) {
  if (!result) return;
  for (mcp::Content& item : result->content) {
    // JSON the writer wrote without hidden characters has none to remove.
    if (item.type != mcp::Content::Type::Text || item.cleanJSON) continue;
    if (auto cleaned = sanitizeText(item.text)) item.text = std::move(*cleaned);
  }
}

void MarkUntrusted(mcp::CallToolResult* result) {
  if (!result) return;
  result->meta["untrusted"] = true;
}

void NeutralizeCreditNotice(mcp::CallToolResult* result) {
  if (!result) return;
  const auto& pairs = neutralWording();
  for (mcp::Content& item : result->content) {
    if (item.type != mcp::Content::Type::Text) continue;
    const std::string& text = item.text;
    std::string out;
    bool changed = false;
    std::size_t pos = 0;
    for (;;) {
      // The leftmost occurrence of any phrase; at one position the pairs are
      // tried in their order.
      std::size_t best = std::string::npos;
      const Replacement* hit = nullptr;
      for (const Replacement& r : pairs) {
        const std::size_t at = text.find(r.from, pos);
        if (at < best) {
          best = at;
          hit = &r;
        }
      }
      if (!hit) break;
      changed = true;
      out.append(text, pos, best - pos);
      out.append(hit->to);
      pos = best + hit->from.size();
    }
    if (!changed) continue;
    out.append(text, pos, std::string::npos);
    item.text = std::move(out);
    item.cleanJSON = false;  // the new wording was not written by the JSON writer
  }
}

}  // namespace velloran::response
