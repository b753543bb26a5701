// File: ui/views.hpp
//
// The interactive views of tool results that hosts supporting MCP Apps (the
// extension "io.modelcontextprotocol/ui") render in a sandboxed frame beside
// the answer: a registration timeline, a bulk result table, a screenshot, a
// reputation gauge and a DNS history. Each view is one self-contained HTML
// file under assets/ui/, built into the binary; the host reads it as a
// `ui://` resource and hands it the tool's input and result. Clients without
// the extension see nothing of this but the resources and a `_meta` entry.
//
//   for (const ui::View& v : ui::views()) server->addResource(ui::resourceOf(v));
//   if (const ui::View* v = ui::viewFor(def.name)) ui::linkView(def.meta, *v);
#pragma once

#include <boost/json/object.hpp>
#include <string_view>
#include <vector>

#include "mcp/protocol.hpp"

namespace velloran::ui {

// The extension's name and the MIME type of its views.
inline constexpr std::string_view kExtension = "io.modelcontextprotocol/ui";
inline constexpr std::string_view kViewMimeType = "text/html;profile=mcp-app";

struct View {
  std::string_view uri;    // ui://velloranapi/<file>
  std::string_view file;   // under assets/ui/
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::vector<std::string_view> tools;  // the definition names it shows
  std::string_view html;                // the built file
};

// views(): every view, in a fixed order.
const std::vector<View>& views();

// viewFor(): the view of a tool (by definition name), or nullptr.
const View* viewFor(std::string_view toolName);

// resourceOf(): the view as a served resource, with its content policy: no
// outside origin for anything (connections, scripts, styles, images, fonts,
// frames, base URI).
mcp::Resource resourceOf(const View& view);

// linkView(): names the view in a tool definition's `_meta` (`ui.resourceUri`,
// and the older flat key "ui/resourceUri" that earlier hosts read).
void linkView(boost::json::object& meta, const View& view);

// extensionSettings(): what the server announces under
// capabilities.extensions for the extension.
boost::json::object extensionSettings();

}  // namespace velloran::ui
