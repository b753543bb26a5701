/*
 * Classifies one incoming JSON text as a Message and builds the JSON texts that go out. The checks
 * run in a fixed order: syntax, top-level shape, id, response detection, version, method, params,
 * then the `_meta` envelope, and the first failure decides the error. The id is read ahead of the
 * version and method checks so that their refusals can carry it. Where the parsed tree has lost
 * digits of a huge integer id, a second scan over the original text recovers them.
 */
#include "mcp/jsonrpc.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <charconv>
#include <string>

#include "core/json_decode.hpp"
#include "core/json_writer.hpp"

namespace velloran::mcp {

namespace {

namespace json = boost::json;

// Nesting deeper than this is refused as a parse error. Tool arguments are
// shallow; the limit keeps hostile input from costing deep recursion later.
constexpr unsigned kMaxDepth = 64;

// Without an `id` argument the message keeps an absent id, and the error answer then has no id
// member.
Message invalid(int c, std::string message, RequestId id = {}) {
  Message m;
  m.kind = Message::Kind::Invalid;
  m.id = std::move(id);
  m.rejection = RpcError{c, std::move(message), std::nullopt, {}};
  return m;
}

// Scanner over a text already known to be valid JSON: finds the raw token of
// a top-level member, which keeps integer ids of any size exact.
class RawScanner {
 public:
  explicit RawScanner(std::string_view s) : s_(s) {}

  // Scans to the end of the object instead of stopping at the first match, because a key may
  // repeat: `{"id":1,"id":2}` yields `2`. The result is a view into the scanned text and is valid
  // only as long as that text.
  std::optional<std::string_view> member(std::string_view wanted) {
    std::optional<std::string_view> found;
    skipSpace();
    if (!eat('{')) return found;
    skipSpace();
    if (eat('}')) return found;
    while (pos_ < s_.size()) {
      skipSpace();
      const std::size_t keyStart = pos_;
      skipString();
      const std::string key = decodeKey(s_.substr(keyStart, pos_ - keyStart));
      skipSpace();
      eat(':');
      skipSpace();
      const std::size_t valueStart = pos_;
      skipValue();
      if (key == wanted) found = s_.substr(valueStart, pos_ - valueStart);  // the last one wins
      skipSpace();
      if (!eat(',')) break;
    }
    return found;
  }

 private:
  static std::string decodeKey(std::string_view raw) {
    // With no backslash the characters between the quotes are the key itself, so the parser is
    // needed only for escaped keys.
    if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
    json::error_code ec;
    json::value v = json::parse(raw, ec);
    if (ec || !v.is_string()) return {};
    return std::string(v.get_string());
  }
  void skipSpace() {
    while (pos_ < s_.size() && core::isJsonSpace(s_[pos_])) ++pos_;
  }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void skipString() {
    ++pos_;  // opening quote
    while (pos_ < s_.size() && s_[pos_] != '"') pos_ += (s_[pos_] == '\\') ? 2 : 1;
    ++pos_;  // closing quote
  }
  // Leaves pos_ just past the value. Both bracket kinds share one depth counter, which is enough
  // because valid JSON nests them properly. Strings are skipped whole so that brackets inside them
  // do not count: in `[{"a":"]"}]` the depth runs 1, 2, 1, 0.
  void skipValue() {
    if (pos_ >= s_.size()) return;
    const char c = s_[pos_];
    if (c == '"') return skipString();
    if (c == '{' || c == '[') {
      int depth = 0;
      while (pos_ < s_.size()) {
        const char d = s_[pos_];
        if (d == '"') {
          skipString();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++pos_;
        if (depth == 0) return;
      }
      return;
    }
    while (pos_ < s_.size() && !core::isJsonSpace(s_[pos_]) && s_[pos_] != ',' && s_[pos_] != '}' && s_[pos_] != ']') ++pos_;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Accepts an optional minus followed by digits only; a lone `-`, `1.5` and `1e3` are all refused.
bool isIntegerToken(std::string_view t) {
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// readId(): the id member as a RequestId; false when it is present but not
// a string or an integer (null and fractions included).
bool readId(const json::value& v, std::string_view text, RequestId& out) {
  switch (v.kind()) {
    case json::kind::string: out = RequestId::ofString(v.get_string()); return true;
    case json::kind::int64: out = RequestId::ofInteger(v.get_int64()); return true;
    // ofInteger takes a signed 64-bit value, so ids above 9223372036854775807 are passed on as
    // decimal text.
    case json::kind::uint64: out = RequestId::ofIntegerToken(std::to_string(v.get_uint64())); return true;
    case json::kind::double_: {
      // Integers beyond 64 bits parse as doubles: take their exact text.
      const auto raw = RawScanner(text).member("id");
      // 18446744073709551616 arrives here as a rounded double, but its raw token is all digits and
      // is kept exactly. A real fraction such as 1.5 fails the token test and makes the id
      // unusable.
      if (raw && isIntegerToken(*raw)) {
        out = RequestId::ofIntegerToken(*raw);
        return true;
      }
      return false;
    }
    default: return false;
  }
}

json::object envelopeData(std::string_view key, std::string_view problem) {
  json::object inner;
  inner["key"] = key;
  inner["problem"] = problem;
  json::object data;
  data["envelope"] = std::move(inner);
  return data;
}

// checkEnvelope(): the stateless-era `_meta` rules; the first failure wins.
std::optional<RpcError> checkEnvelope(const json::object& meta, std::string& version) {
  const auto bad = [](std::string_view key, std::string_view problem) {
    return RpcError{code::kInvalidParams,
                    "Invalid params: _meta[\"" + std::string(key) + "\"] " + std::string(problem),
                    json::value(envelopeData(key, problem)),
                    {}};
  };
  // at() throws when the key is missing, so callers must first make sure that `meta` contains the
  // protocol version, as parseMessage does.
  const json::value& v = meta.at(kMetaProtocolVersion);
  if (!v.is_string()) return bad(kMetaProtocolVersion, "must be a string");
  // Stored before the remaining checks, so a message refused further down still carries the
  // version it claimed.
  version = std::string(v.get_string());

  const json::value* caps = meta.if_contains(kMetaClientCapabilities);
  if (caps == nullptr) return bad(kMetaClientCapabilities, "is required");
  if (!caps->is_object()) return bad(kMetaClientCapabilities, "must be an object");

  // Client info may be left out, but once present it must be complete.
  if (const json::value* info = meta.if_contains(kMetaClientInfo)) {
    const json::object* o = info->if_object();
    if (o == nullptr) return bad(kMetaClientInfo, "must be an object");
    const json::value* name = o->if_contains("name");
    const json::value* ver = o->if_contains("version");
    if (name == nullptr || !name->is_string() || ver == nullptr || !ver->is_string())
      return bad(kMetaClientInfo, "must carry string name and version");
  }

  // Checked last, so a malformed envelope is reported as invalid params even if its version is
  // unknown too. A request for "2027-01-01" gets the data
  // `{"supported":["2026-07-28"],"requested":"2027-01-01"}`.
  if (!isModernVersion(version)) {
    json::array supported;
    for (std::string_view s : kModernVersions) supported.emplace_back(s);
    json::object data;
    data["supported"] = std::move(supported);
    data["requested"] = version;
    return RpcError{code::kUnsupportedProtocolVersion, "Unsupported protocol version", json::value(std::move(data)),
                    {}};
  }
  return std::nullopt;
}

// Expects the writer to be inside the open envelope object. `err.cause` is not written; it stays
// on this side of the wire.
void writeErrorObject(core::JsonWriter& w, const RpcError& err) {
  w.key("error").beginObject().key("code").number(err.code).key("message").string(err.message);
  if (err.data) w.key("data").value(*err.data);
  w.endObject();
}

}  // namespace

// Refusals take two forms. Until the method is known the result is Invalid; after that the kind
// stays Request or Notification and only `rejection` is set, so the caller still has the method
// and id.
Message parseMessage(std::string_view text) {
  json::parse_options opts;
  opts.max_depth = kMaxDepth;
  json::error_code ec;
  json::value root = json::parse(text, ec, {}, opts);
  if (ec) return invalid(code::kParseError, "Parse error: " + ec.message());

  if (root.is_array()) {
    Message m = invalid(code::kInvalidRequest, "Invalid Request: batch requests are not supported");
    m.batch = true;
    return m;
  }
  json::object* obj = root.if_object();
  if (obj == nullptr) return invalid(code::kInvalidRequest, "Invalid Request: a message must be a JSON object");

  RequestId id;
  // Stays true when there is no id member, since that marks a notification rather than an error. A
  // bad id is only acted on after response detection, so a response with an unusable id is still
  // classified as a Response.
  bool idUsable = true;
  const json::value* idv = obj->if_contains("id");
  if (idv != nullptr) idUsable = readId(*idv, text, id);

  const json::value* method = obj->if_contains("method");
  // Tested before "jsonrpc", so a result or error lacking the version string is not refused. A
  // message that also has a method goes on to the request checks.
  if (method == nullptr && (obj->contains("result") || obj->contains("error"))) {
    Message m;
    m.kind = Message::Kind::Response;
    m.id = std::move(id);
    return m;
  }

  const json::value* version = obj->if_contains("jsonrpc");
  if (version == nullptr || !version->is_string() || version->get_string() != "2.0")
    return invalid(code::kInvalidRequest, R"(Invalid Request: "jsonrpc" must be "2.0")", std::move(id));
  if (!idUsable) return invalid(code::kInvalidRequest, "Invalid Request: id must be a string or an integer");
  if (method == nullptr || !method->is_string())
    return invalid(code::kInvalidRequest, R"(Invalid Request: "method" must be a string)", std::move(id));

  Message m;
  // Unusable ids have been refused above, so an absent id here means the member was missing.
  m.kind = id.present() ? Message::Kind::Request : Message::Kind::Notification;
  m.id = std::move(id);
  m.method = std::string(method->get_string());

  if (json::value* params = obj->if_contains("params")) {
    json::object* p = params->if_object();
    if (p == nullptr) {
      // Returning here leaves `params` empty and the era Legacy, because no `_meta` could be read.
      m.rejection = RpcError{code::kInvalidParams, "Invalid params: params must be an object", std::nullopt,
                             errUnparsableMessage()};
      return m;
    }
    // Moves the members out of the parsed tree instead of copying them; the method was copied
    // already, and nothing below reads the tree.
    m.params = std::move(*p);
  }

  if (const json::value* meta = m.params.if_contains("_meta")) {
    // A `_meta` that is not an object, or lacks the version key, leaves the message Legacy and
    // skips the envelope checks.
    if (const json::object* mo = meta->if_object(); mo != nullptr && mo->contains(kMetaProtocolVersion)) {
      m.era = Era::Modern;
      m.rejection = checkEnvelope(*mo, m.protocolVersion);
    }
  }
  return m;
}

std::string writeErrorResponse(const RequestId& id, const RpcError& err) {
  std::string out;
  core::JsonWriter w(out);
  w.beginObject().key("jsonrpc").string("2.0");
  // The id is stored as a finished JSON token, so it is written raw; writing it as a string would
  // quote and escape it again.
  if (id.present()) w.key("id").raw(id.json());
  writeErrorObject(w, err);
  w.endObject();
  return out;
}

std::string writeErrorResponse(const RequestId& id, int c, std::string_view message) {
  return writeErrorResponse(id, RpcError{c, std::string(message), std::nullopt, {}});
}

// The prefix is appended by hand and the writer then continues in the same buffer, handling only
// the result object. The id must be present: an absent one has an empty token, which would leave
// `"id":` without a value.
ResponseWriter::ResponseWriter(const RequestId& id) {
  out_.reserve(256);
  out_.append(R"({"jsonrpc":"2.0","id":)");
  out_.append(id.json());
  out_.append(R"(,"result":)");
  writer_ = std::make_unique<core::JsonWriter>(out_);
  writer_->beginObject();
}

// Defined here because the header only forward-declares JsonWriter, and destroying the unique_ptr
// needs the complete type.
ResponseWriter::~ResponseWriter() = default;

// The writer closes the result object; the outer brace is added by hand because the writer never
// opened that object. Call it once, as the text is moved out.
std::string ResponseWriter::finish() {
  writer_->endObject();
  out_.push_back('}');
  return std::move(out_);
}

// `paramsJson` is copied in unchecked and must be one complete JSON value; only the method name is
// escaped.
std::string writeNotification(std::string_view method, std::string_view paramsJson) {
  std::string out;
  // The fixed text takes 37 bytes and the quotes around the method 2, so 48 leaves 9 spare for
  // escapes before the buffer has to grow.
  out.reserve(paramsJson.size() + method.size() + 48);
  out.append(R"({"jsonrpc":"2.0","method":)");
  core::appendJsonString(out, method);
  out.append(R"(,"params":)");
  out.append(paramsJson);
  out.push_back('}');
  return out;
}

}  // namespace velloran::mcp
