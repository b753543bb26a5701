/*
 * Builds a tool's MCP record from its compile-time text, copying the views into owned strings; the
 * destructive and open-world hints are fixed, while the other two follow ToolText.
 */
#include "tools/lookup/lookup_tool.hpp"

#include <string>

namespace velloran::tools {

mcp::ToolDefinition lookupDefinition(const ToolText& text) {
  mcp::ToolDefinition def;
  def.name = std::string(text.name);
  def.description = std::string(text.description);
  def.annotations.title = std::string(text.title);
  def.annotations.readOnlyHint = text.readOnly;
  def.annotations.destructiveHint = false;
  def.annotations.idempotentHint = text.idempotent;
  def.annotations.openWorldHint = true;
  def.inputSchema = args::objectSchema(text.params);
  return def;
}

}  // namespace velloran::tools
