// defaultSeams(): what this build plugs into the registry. Modules that do
// not exist yet leave their seam empty, which the registry treats as "none":
// no low-balance engine yet.
//
// tool_search: until its ranked search index exists, a minimal stand-in
// with the same definition that matches query words against tool names,
// titles and descriptions.
#include <algorithm>
#include <boost/json/parse.hpp>
#include <cmath>

#include "core/json_writer.hpp"
#include "core/strings.hpp"
#include "server/pipeline.hpp"
#include "server/registry.hpp"
#include "server/spend_cap.hpp"

namespace velloran::server {

namespace {

namespace json = boost::json;

mcp::ToolDefinition toolSearchDefinition(const std::string& branding) {
  mcp::ToolDefinition def;
  def.name = "tool_search";
  def.description = "Search available " + branding +
                    " tools by keyword. Returns matching tool names, descriptions, and full input schemas "
                    "(including required and optional parameters). Use this to discover which tools are relevant "
                    "to your task.";
  // The default of 5 promised to clients here is the starting value of limit in Handle, so the two
  // must change together. The required list is likewise enforced by hand there.
  def.inputSchema = json::parse(R"({"type":"object","properties":{
      "query":{"type":"string","description":"Search query to match against tool names, titles, and descriptions."},
      "max_results":{"type":"number","description":"Maximum number of results to return. Defaults to 5."}},
      "required":["query"]})")
                        .as_object();
  def.annotations.title = "Tool Search";
  // The hints hold because Handle reads nothing but the definitions kept in memory: it changes no
  // state and calls no outside service.
  def.annotations.readOnlyHint = true;
  def.annotations.destructiveHint = false;
  def.annotations.idempotentHint = true;
  def.annotations.openWorldHint = false;
  return def;
}

// A stand-in for the ranked tool_search: a tool matches when its name, title
// or description contains one of the query's words (ignoring case); matches
// keep registration order.
class ToolSearchPlaceholder final : public tools::Tool {
 public:
  ToolSearchPlaceholder(std::vector<mcp::ToolDefinition> tools, const std::string& branding)
      : tools_(std::move(tools)), def_(toolSearchDefinition(branding)) {
    // The loop reads the member tools_, because the parameter was already moved from in the
    // initialiser list. Lowercasing once here lets Handle compare with a plain find.
    for (const auto& t : tools_) haystacks_.push_back(core::toLowerAscii(t.name + " " + t.title + " " +
                                                                         t.annotations.title + " " + t.description));
  }

  core::Result<mcp::CallToolResult> Handle(const core::Context&, const mcp::CallToolRequest& req) override {
    const json::object* args = req.arguments.if_object();
    const json::value* q = args ? args->if_contains("query") : nullptr;
    // A missing query, a non-string and an empty string end here as an error result the client can
    // read. A query of spaces passes, gives no words and so finds nothing. Past this check args is
    // known to be non-null, which the max_results lookup relies on.
    if (q == nullptr || !q->is_string() || q->get_string().empty())
      return mcp::CallToolResult::errorText("validation failed: \"query\" is required and cannot be empty");
    const std::string query(q->get_string());

    std::size_t limit = 5;
    if (const json::value* m = args->if_contains("max_results"); m != nullptr && m->is_number()) {
      const double v = m->to_number<double>();
      // Zero, negative and NaN values fail the test and keep the default. Clamping before the cast
      // keeps a huge double within range: with 7 tools, 1e300 gives 7, while 2.9 is cut to 2.
      if (v > 0) limit = static_cast<std::size_t>(std::min(v, static_cast<double>(tools_.size())));
    }

    std::vector<std::string> words;
    for (auto& w : core::split(core::toLowerAscii(query), ' ')) {
      // An empty word would be found in any haystack and make all tools match, so empty pieces are
      // dropped.
      if (!w.empty()) words.push_back(std::move(w));
    }
    std::string out;
    core::JsonWriter w(out);
    w.beginObject().key("results").beginArray();
    std::size_t n = 0;
    // The scan stops once limit matches are written, so the earliest registered matches win, not
    // the closest ones. Words match inside longer ones: "info" finds "domain_info".
    for (std::size_t i = 0; i < tools_.size() && n < limit; ++i) {
      const bool hit = std::any_of(words.begin(), words.end(),
                                   [&](const std::string& word) { return haystacks_[i].find(word) != std::string::npos; });
      if (!hit) continue;
      ++n;
      const auto& t = tools_[i];
      w.beginObject().key("name").string(t.name).key("title").string(t.annotations.title);
      w.key("description").string(t.description).key("input_schema").value(t.inputSchema).endObject();
    }
    // This counts the tools held, not the matches, so a client can tell that more exist than were
    // returned.
    w.endArray().key("total_available_tools").number(static_cast<std::uint64_t>(tools_.size()));
    w.key("query").string(query).endObject();
    return mcp::CallToolResult::text(std::move(out));
  }

  const mcp::ToolDefinition& definition() const override { return def_; }

 private:
  const std::vector<mcp::ToolDefinition> tools_;
  // Entry i is the lowercased text of tools_[i]; the two must stay the same length and order.
  std::vector<std::string> haystacks_;
  const mcp::ToolDefinition def_;
};

}  // namespace

RegistrySeams defaultSeams() {
  RegistrySeams seams;
  seams.makePipeline = &buildPipeline;
  seams.makeSubdomainLookup = &makeSubdomainLookupTool;
  seams.declareConfirm = [](mcp::ToolDefinition& def) { (void)declareConfirm(def.name, def.inputSchema); };
  // The list is taken by value and moved into the tool, which searches that fixed copy: a tool
  // registered later would not be found.
  seams.makeToolSearch = [](std::vector<mcp::ToolDefinition> tools, const std::string& branding) -> ToolPtr {
    return std::make_shared<ToolSearchPlaceholder>(std::move(tools), branding);
  };
  return seams;
}

}  // namespace velloran::server
