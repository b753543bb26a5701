/*
 * Makes and checks the tokens with which a client asks for the next page. A token is base64 of a
 * small JSON object that holds the position, a scope naming the tool and a digest of its
 * arguments, and a keyed checksum over them all. GenerateTokenFrom() sets the scope, signs and
 * encodes; ParseToken() goes back through verifyToken() and then compares the scope and the
 * ranges. The contents are readable by the client, only not changeable without the key.
 */
#include "pagination/page_token.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "args/bind.hpp"
#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/hex.hpp"
#include "core/json_writer.hpp"
#include "pagination/page_token_key.hpp"

namespace velloran::pagination {

namespace {

// The depth limit of every parse of outside text.
constexpr unsigned kMaxJSONDepth = 1000;
constexpr std::size_t kChecksumBytes = 8;
constexpr std::size_t kScopeDigestBytes = 16;

constexpr std::string_view kStartAgain = "start the query again without next_page_token";

// Always eight bytes, so 258 ends in 01 02 after six zero bytes, whatever the machine's byte
// order.
void appendBigEndian(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length keeps neighbours apart: without it, "ab","c" and "a","bc" would give the same bytes
// and so the same digest.
void appendLengthPrefixed(std::string& out, std::string_view s) {
  appendBigEndian(out, s.size());
  out.append(s);
}

// The members of the text form; binding follows the argument binder's rules
// (exact name, else the same name in another case; null leaves a field unset;
// a value of the wrong type fails).
constexpr auto kFields = args::argTable(args::field("start", &Token::Start), args::field("limit", &Token::Limit),
                                        args::field("cursor", &Token::Cursor), args::field("page", &Token::Page),
                                        args::field("scope", &Token::Scope),
                                        args::field("checksum", &Token::Checksum));

// A scope without a colon is returned whole, because find() then gives npos.
std::string_view toolPart(std::string_view scope) { return scope.substr(0, scope.find(':')); }

}  // namespace

const core::Error& errSignerNotInitialized() {
  static const core::Error e = core::Error::New("pagination signer not initialized");
  return e;
}
const core::Error& errInvalidBase64() {
  static const core::Error e = core::Error::New("invalid base64 encoding");
  return e;
}
const core::Error& errInvalidJSON() {
  static const core::Error e = core::Error::New("invalid JSON format");
  return e;
}
const core::Error& errInvalidChecksum() {
  static const core::Error e = core::Error::New("invalid checksum");
  return e;
}
const core::Error& errInvalidTokenValues() {
  static const core::Error e = core::Error::New("invalid token values");
  return e;
}

// Unset members are left out, and binding leaves them at their defaults, so the checksum computed
// after parsing is the same.
std::string Token::String() const {
  std::string out;
  core::JsonWriter w(out);
  w.beginObject().key("start").number(Start).key("limit").number(Limit);
  if (!Cursor.empty()) w.key("cursor").string(Cursor);
  if (Page != 0) w.key("page").number(Page);
  if (!Scope.empty()) w.key("scope").string(Scope);
  w.key("checksum").string(Checksum).endObject();
  return core::base64Encode(out, core::Base64::Std);
}

// The order of the parts counts. The 16 digest bytes become 32 hex digits after the tool's name
// and a colon.
std::string NewScope(std::string_view tool, const std::vector<std::string>& parts) {
  std::string input;
  for (const std::string& p : parts) appendLengthPrefixed(input, p);
  const std::string digest = core::sha256(input);
  return std::string(tool) + ":" + core::hexEncode(std::string_view(digest).substr(0, kScopeDigestBytes));
}

// Covers the field values, not the JSON text, so spacing or member order does not matter. Each
// optional field has its own tag, so a cursor cannot pass for a scope. Any change to this layout
// makes tokens already handed out fail.
std::string calculateChecksumWithKey(const Token& t, std::string_view key) {
  std::string input;
  appendBigEndian(input, static_cast<std::uint64_t>(t.Start));
  input.push_back(':');
  appendBigEndian(input, static_cast<std::uint64_t>(t.Limit));
  if (!t.Cursor.empty()) {
    input.append("|c:");
    appendLengthPrefixed(input, t.Cursor);
  }
  if (t.Page != 0) {
    input.append("|p:");
    appendBigEndian(input, static_cast<std::uint64_t>(t.Page));
  }
  if (!t.Scope.empty()) {
    input.append("|s:");
    appendLengthPrefixed(input, t.Scope);
  }
  const std::string mac = core::hmacSha256(key, input);
  return core::base64Encode(std::string_view(mac).substr(0, kChecksumBytes), core::Base64::Std);
}

std::string GenerateTokenFrom(std::string_view scope, Token token) {
  const auto key = currentKey();
  // Without a key the result is an empty string, which Metadata::write() leaves out.
  if (!key) return {};
  token.Scope = std::string(scope);
  // The scope must be set first, since the checksum covers it.
  token.Checksum = calculateChecksumWithKey(token, *key);
  return token.String();
}

core::Result<Token> verifyToken(std::string_view text) {
  const auto key = currentKey();
  if (!key) return errSignerNotInitialized();

  auto raw = core::base64Decode(text, core::Base64::Std);
  if (!raw) return errInvalidBase64();

  boost::json::parse_options opts;
  opts.max_depth = kMaxJSONDepth;
  std::error_code ec;
  const boost::json::value doc = boost::json::parse(*raw, ec, {}, opts);
  if (ec) return errInvalidJSON();
  auto token = args::bindArgs<Token>(doc, kFields);
  if (!token) return errInvalidJSON();

  if (!core::constantTimeEqual(calculateChecksumWithKey(*token, *key), token->Checksum)) {
    // Signed by the previous release, before the key had its own label.
    const auto legacy = legacyKey();
    if (!legacy || !core::constantTimeEqual(calculateChecksumWithKey(*token, *legacy), token->Checksum)) {
      return errInvalidChecksum();
    }
  }
  return token;
}

core::Error scopeRefusal(std::string_view got, std::string_view expected) {
  // Tested first, as an empty scope has no tool name to compare or to show.
  if (got.empty()) {
    return core::Error::New("this token was issued by an earlier version of this server; " +
                            std::string(kStartAgain));
  }
  // The same tool with another digest means changed arguments: "list:aa" against "list:bb" ends
  // here, "find:aa" against "list:aa" below.
  if (toolPart(got) == toolPart(expected)) {
    return core::Error::New(
        "this token continues a query with different arguments, such as another domain_name or other filters; "
        "resend it with exactly the arguments of the call that returned it, or " +
        std::string(kStartAgain));
  }
  return core::Error::New("this token was issued by " + std::string(toolPart(got)) +
                          ", not this tool; use the next_page_token from this tool's own response, or " +
                          std::string(kStartAgain));
}

core::Result<Token> ParseToken(std::string_view text, std::string_view expected) {
  auto token = verifyToken(text);
  if (!token) return token.error();
  // An empty `expected` is refused outright; otherwise it would match a signed token that has no
  // scope.
  if (expected.empty() || token->Scope != expected) return scopeRefusal(token->Scope, expected);
  // Start 0 is the first row and page 0 means unset, so both pass; a limit of 0 does not.
  if (token->Start < 0 || token->Limit <= 0 || token->Page < 0) return errInvalidTokenValues();
  return token;
}

}  // namespace velloran::pagination
