/*
 * Turns a LookupSchema into the MCP tool record, copying its texts into owned strings and building
 * the JSON input schema one parameter at a time.
 */
#include "tools/lookup/single_lookup.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>

namespace velloran::tools {

mcp::ToolDefinition lookupToolDefinition(const LookupSchema& schema) {
  namespace json = boost::json;
  mcp::ToolDefinition def;
  def.name = std::string(schema.name);
  def.description = std::string(schema.description);
  def.annotations.title = std::string(schema.title);
  def.annotations.readOnlyHint = true;
  def.annotations.destructiveHint = false;
  def.annotations.idempotentHint = true;
  def.annotations.openWorldHint = true;

  json::object properties;
  json::array required;
  for (const LookupParam& p : schema.params) {
    json::object prop{{"type", p.type}, {"description", p.description}};
    if (!p.enumValues.empty()) {
      json::array values;
      for (std::string_view v : p.enumValues) values.emplace_back(v);
      prop["enum"] = std::move(values);
    }
    if (!p.defaultText.empty()) prop["default"] = p.defaultText;
    // Names must be unique within a schema: a repeated one replaces the earlier property here, yet
    // a required one is listed again below.
    properties[p.name] = std::move(prop);
    if (p.required) required.emplace_back(p.name);
  }
  def.inputSchema = json::object{{"type", "object"}, {"properties", std::move(properties)}};
  // Left out when no parameter is required, since JSON Schema draft 4 rejects an empty "required"
  // array.
  if (!required.empty()) def.inputSchema["required"] = std::move(required);
  return def;
}

}  // namespace velloran::tools
