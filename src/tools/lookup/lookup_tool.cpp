#include "tools/lookup/lookup_tool.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>

namespace velloran::tools {

namespace {

namespace json = boost::json;

json::value defaultValue(const SchemaDefault& d) {
  struct Visit {
    json::value operator()(std::monostate) const { return nullptr; }
    json::value operator()(std::string_view s) const { return json::string(s); }
    json::value operator()(bool b) const { return b; }
    json::value operator()(long long i) const { return static_cast<std::int64_t>(i); }
  };
  return std::visit(Visit{}, d);
}

json::object objectSchema(std::span<const ParamText> params);

json::object property(const ParamText& p) {
  json::object prop{{"type", p.type}, {"description", p.description}};
  if (p.type == "array") {
    prop["items"] = p.itemProperties.empty() ? json::object{{"type", "string"}} : objectSchema(p.itemProperties);
    if (p.minItems > 0) prop["minItems"] = static_cast<std::int64_t>(p.minItems);
  }
  if (!p.enumValues.empty()) {
    json::array values;
    for (std::string_view v : p.enumValues) values.emplace_back(v);
    prop["enum"] = std::move(values);
  }
  if (p.minimum) prop["minimum"] = static_cast<std::int64_t>(*p.minimum);
  if (p.maximum) prop["maximum"] = static_cast<std::int64_t>(*p.maximum);
  if (!std::holds_alternative<std::monostate>(p.defaultValue)) prop["default"] = defaultValue(p.defaultValue);
  return prop;
}

// objectSchema(): an object with `params` as its properties, in order, and
// the required ones listed.
json::object objectSchema(std::span<const ParamText> params) {
  json::object properties;
  json::array required;
  for (const ParamText& p : params) {
    properties[p.name] = property(p);
    if (p.required) required.emplace_back(p.name);
  }
  json::object schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

}  // namespace

mcp::ToolDefinition lookupDefinition(const ToolText& text) {
  mcp::ToolDefinition def;
  def.name = std::string(text.name);
  def.description = std::string(text.description);
  def.annotations.title = std::string(text.title);
  def.annotations.readOnlyHint = text.readOnly;
  def.annotations.destructiveHint = false;
  def.annotations.idempotentHint = text.idempotent;
  def.annotations.openWorldHint = true;
  def.inputSchema = objectSchema(text.params);
  return def;
}

}  // namespace velloran::tools
