/*
 * Creates, checks and writes the MCP records: request ids, errors, tool definitions and tool
 * results. validateToolDefinition is meant to run before a definition is used, since
 * writeToolDefinition writes what it is given without checking. Results are filled by small
 * factories and then written by writeCallToolResultFields into an object the caller has opened,
 * while encodedSize estimates the same fields. A field added to the result writer therefore needs
 * a matching term in the estimate. Optional parts that are unset are left out rather than written
 * as null.
 */
#include "mcp/protocol.hpp"

#include <algorithm>

#include "core/json_writer.hpp"
#include "core/no_destructor.hpp"

namespace velloran::mcp {

namespace json = boost::json;

// Versions are compared as whole strings, not as dates, so one newer than the listed versions
// matches neither this check nor isModernVersion.
bool isLegacyVersion(std::string_view v) {
  return std::find(kLegacyVersions.begin(), kLegacyVersions.end(), v) != kLegacyVersions.end();
}

bool isModernVersion(std::string_view v) {
  return std::find(kModernVersions.begin(), kModernVersions.end(), v) != kModernVersions.end();
}

// Keeps two forms: the quoted, escaped token for the wire and the plain string for display.
// Equality compares the tokens, so the string id `"1"` and the integer id `1` stay different.
RequestId RequestId::ofString(std::string_view s) {
  RequestId id;
  core::appendJsonString(id.json_, s);
  id.display_ = std::string(s);
  id.isString_ = true;
  return id;
}

RequestId RequestId::ofInteger(std::int64_t n) { return ofIntegerToken(std::to_string(n)); }

// Copies the text without checking it, so the caller must pass a valid integer token. An empty one
// would produce an id that counts as absent.
RequestId RequestId::ofIntegerToken(std::string_view digits) {
  RequestId id;
  id.json_ = std::string(digits);
  id.display_ = id.json_;
  return id;
}

core::Error rpcError(int c, std::string message, std::optional<json::value> data, core::Error cause) {
  return core::Error::Of(RpcError{c, std::move(message), std::move(data), std::move(cause)});
}

const core::Error& errUnparsableMessage() {
  // Initialised once, on the first call, even if several threads arrive together; every caller
  // gets a reference to the same error.
  static const core::NoDestructor<core::Error> e(core::Error::New("unparsable message"));
  return *e;
}

// ---------------------------------------------------------------------------
// Tool definitions.

namespace {

// An empty Error means the schema passed. `which` and `tool` only serve the message, as in: tool
// "whois": inputSchema.properties.host must be an object. The check goes one level deep and does
// not look inside the property schemas.
core::Error checkObjectSchema(const json::object& schema, std::string_view which, std::string_view tool) {
  const json::value* type = schema.if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "object")
    return core::Error::New("tool \"" + std::string(tool) + "\": " + std::string(which) +
                            " must have \"type\": \"object\"");
  // `properties` may be missing; only its shape is checked when it is there.
  if (const json::value* props = schema.if_contains("properties")) {
    const json::object* po = props->if_object();
    if (po == nullptr)
      return core::Error::New("tool \"" + std::string(tool) + "\": " + std::string(which) +
                              ".properties must be an object");
    for (const auto& member : *po) {
      // This also refuses boolean property schemas such as `"x": true`.
      if (!member.value().is_object())
        return core::Error::New("tool \"" + std::string(tool) + "\": " + std::string(which) + ".properties." +
                                std::string(member.key()) + " must be an object");
    }
  }
  return {};
}

// An empty list would come out as `"icons":[]`, so the caller tests for that first.
void writeIcons(core::JsonWriter& w, const std::vector<Icon>& icons) {
  w.key("icons").beginArray();
  for (const Icon& icon : icons) {
    w.beginObject().key("src").string(icon.src);
    if (!icon.mimeType.empty()) w.key("mimeType").string(icon.mimeType);
    if (!icon.sizes.empty()) {
      w.key("sizes").beginArray();
      for (const auto& s : icon.sizes) w.string(s);
      w.endArray();
    }
    if (!icon.theme.empty()) w.key("theme").string(icon.theme);
    w.endObject();
  }
  w.endArray();
}

void writeAnnotations(core::JsonWriter& w, const ToolAnnotations& a) {
  w.key("annotations").beginObject();
  if (!a.title.empty()) w.key("title").string(a.title);
  // The test asks whether the hint was set, not whether it is true, so an explicit false is
  // written while an unset hint is left out.
  if (a.readOnlyHint) w.key("readOnlyHint").boolean(*a.readOnlyHint);
  if (a.destructiveHint) w.key("destructiveHint").boolean(*a.destructiveHint);
  if (a.idempotentHint) w.key("idempotentHint").boolean(*a.idempotentHint);
  if (a.openWorldHint) w.key("openWorldHint").boolean(*a.openWorldHint);
  w.endObject();
}

void writeContent(core::JsonWriter& w, const Content& c) {
  w.beginObject();
  if (c.type == Content::Type::Image) {
    w.key("type").string("image").key("data").string(c.data).key("mimeType").string(c.mimeType);
  } else {
    w.key("type").string("text").key("text");
    // Both branches supply the value for the `text` key just written. encodedSize makes the same
    // choice between the two forms, so the two places must change together.
    if (c.cleanJSON) {
      w.jsonText(c.text);
    } else {
      w.string(c.text);
    }
  }
  if (c.annotations) w.key("annotations").value(*c.annotations);
  if (c.meta) w.key("_meta").value(*c.meta);
  w.endObject();
}

}  // namespace

core::Error validateToolDefinition(const ToolDefinition& def) {
  // The name comes first because the schema errors below quote it.
  if (def.name.empty()) return core::Error::New("a tool needs a name");
  if (auto err = checkObjectSchema(def.inputSchema, "inputSchema", def.name)) return err;
  if (def.outputSchema) {
    if (auto err = checkObjectSchema(*def.outputSchema, "outputSchema", def.name)) return err;
  }
  return {};
}

std::string writeToolDefinition(const ToolDefinition& def, Era era) {
  std::string out;
  out.reserve(512);
  core::JsonWriter w(out);
  w.beginObject().key("name").string(def.name);
  if (!def.title.empty()) w.key("title").string(def.title);
  if (!def.description.empty()) w.key("description").string(def.description);
  w.key("inputSchema").value(def.inputSchema);
  if (def.outputSchema) w.key("outputSchema").value(*def.outputSchema);
  if (!def.annotations.empty()) writeAnnotations(w, def.annotations);
  if (def.deferLoading) w.key("defer_loading").boolean(true);
  if (!def.icons.empty()) writeIcons(w, def.icons);
  // The only place where the era changes the output: a definition with `execution` has a different
  // text in each era, so a stored text must not be reused for the other one.
  if (def.execution && era == Era::Legacy) w.key("execution").value(*def.execution);
  if (!def.meta.empty()) w.key("_meta").value(def.meta);
  w.endObject();
  return out;
}

// ---------------------------------------------------------------------------
// Tool results.

Content Content::makeText(std::string text) {
  Content c;
  c.type = Type::Text;
  c.text = std::move(text);
  return c;
}

Content Content::makeImage(std::string base64Data, std::string mimeType) {
  Content c;
  c.type = Type::Image;
  c.data = std::move(base64Data);
  c.mimeType = std::move(mimeType);
  return c;
}

CallToolResult CallToolResult::text(std::string text) {
  CallToolResult r;
  r.content.push_back(Content::makeText(std::move(text)));
  return r;
}

// The failure travels as an ordinary text item with the flag set, so it is a successful JSON-RPC
// answer and not an RpcError.
CallToolResult CallToolResult::errorText(std::string text) {
  CallToolResult r = CallToolResult::text(std::move(text));
  r.isError = true;
  return r;
}

// `content` stays empty; the caller must look at `task` before writing the result, because
// writeCallToolResultFields does not write it.
CallToolResult CallToolResult::started(Task task) {
  CallToolResult r;
  r.task = std::move(task);
  return r;
}

std::string_view taskStatusName(TaskStatus s) {
  switch (s) {
    case TaskStatus::Working: return "working";
    case TaskStatus::InputRequired: return "input_required";
    case TaskStatus::Completed: return "completed";
    case TaskStatus::Failed: return "failed";
    case TaskStatus::Cancelled: return "cancelled";
  }
  // Reached when the value matches none of the cases, so that callers still get a usable status
  // name.
  return "working";
}

// `content` is written even when it has no items, as `"content":[]`, unlike the optional members
// after it.
void writeCallToolResultFields(core::JsonWriter& w, const CallToolResult& r, const json::object* extraMeta) {
  w.key("content").beginArray();
  for (const Content& c : r.content) writeContent(w, c);
  w.endArray();
  if (r.structuredContent) w.key("structuredContent").value(*r.structuredContent);
  if (r.isError) w.key("isError").boolean(true);
  if (extraMeta != nullptr && !extraMeta->empty()) {
    // Merges into a copy because `r` is const. On equal keys the extra value wins: `{"a":1,"b":2}`
    // with the extra `{"b":3}` gives `{"a":1,"b":3}`.
    json::object merged = r.meta;
    for (const auto& m : *extraMeta) merged[m.key()] = m.value();
    w.key("_meta").value(merged);
  } else if (!r.meta.empty()) {
    w.key("_meta").value(r.meta);
  }
}

// Adds a fixed allowance for the punctuation to the measured size of the values: a result with two
// items starts from 64 + 2 * 48 = 160 bytes before any of their contents. Fields merged in through
// `extraMeta` are not counted.
std::size_t encodedSize(const CallToolResult& r) {
  constexpr std::size_t kItemFrame = 48;  // {"type":"image","data":,"mimeType":} and commas
  std::size_t n = 64;                     // {"content":[],"isError":true,"_meta":} and the id
  for (const Content& c : r.content) {
    // One formula serves both content types, since the fields an item does not use are empty and
    // add next to nothing. Base64 has no characters that need escaping, so the plain length of
    // `data` is enough.
    n += kItemFrame + (c.cleanJSON ? core::jsonTextSize(c.text) : core::jsonStringSize(c.text)) + c.data.size() +
         core::jsonStringSize(c.mimeType);
    if (c.annotations) n += core::toJson(*c.annotations).size();
    if (c.meta) n += core::toJson(*c.meta).size();
  }
  // Measured by serialising into a temporary string, so large structured content costs that much
  // memory for a moment.
  if (r.structuredContent) n += core::toJson(*r.structuredContent).size();
  if (!r.meta.empty()) n += core::toJson(r.meta).size();
  return n;
}

}  // namespace velloran::mcp
