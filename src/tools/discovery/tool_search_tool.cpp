/*
 * Answers keyword queries with tool definitions serialized ahead of time. The constructor keeps
 * the tools, writes each one as JSON and indexes them; Handle() binds and checks the arguments,
 * ranks through search() and splices the stored JSON into the reply. A tool's position links the
 * index, tools_ and results_, so the three must keep the same order.
 */
#include "tools/discovery/tool_search_tool.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cmath>

#include "args/bind.hpp"
#include "args/errors.hpp"
#include "args/validation.hpp"
#include "core/json_writer.hpp"
#include "tools/lookup/lookup_tool.hpp"

namespace velloran::tools {

namespace {

namespace json = boost::json;

constexpr std::size_t kDefaultLimit = 5;

struct SearchArgs {
  std::string query;
  // A double, so a fractional number can be bound; limitFor() turns it into a count.
  std::optional<double> maxResults;
};
constexpr auto kToolSearchArgs = args::argTable(
    args::arg("query", &SearchArgs::query,
              args::String{.description = "Search query to match against tool names, titles, and descriptions.",
                           .required = true}),
    args::arg("max_results", &SearchArgs::maxResults,
              args::Number{.description = "Maximum number of results to return. Defaults to 5."}));

mcp::ToolDefinition searchDefinition(const std::string& branding) {
  const std::string description = "Search available " + branding +
                                  " tools by keyword. Returns matching tool names, descriptions, and full input "
                                  "schemas (including required and optional parameters). Use this to discover which "
                                  "tools are relevant to your task.";
  mcp::ToolDefinition def =
      lookupDefinition({.name = "tool_search",
                        .title = "Tool Search",
                        .description = description,
                        .params = args::schemaOf<kToolSearchArgs>});
  def.annotations.openWorldHint = false;  // it reads only the server's own definitions
  return def;
}

// resultJSON(): one entry of "results", written once at start-up.
std::string resultJSON(const mcp::ToolDefinition& t) {
  std::string out;
  core::JsonWriter w(out);
  w.beginObject();
  w.key("name").string(t.name).key("title").string(t.annotations.title);
  w.key("description").string(t.description).key("input_schema").value(json::value(t.inputSchema));
  w.endObject();
  return out;
}

std::vector<std::string> resultsJSON(const std::vector<mcp::ToolDefinition>& tools) {
  std::vector<std::string> out;
  out.reserve(tools.size());
  for (const auto& t : tools) out.push_back(resultJSON(t));
  return out;
}

// limitFor(): a positive max_results, at most the number of tools and
// truncated toward zero; otherwise (absent, 0, negative) 5.
std::size_t limitFor(const std::optional<double>& maxResults, std::size_t tools) {
  // Written as !(x > 0) rather than x <= 0 so that NaN also falls back to the default.
  if (!maxResults || !(*maxResults > 0)) return kDefaultLimit;
  // The minimum is taken before the cast, which would be undefined for a double too large for
  // size_t. With 35 tools, 1e12 gives 35 and 2.9 gives 2; 0.5 gives 0, and the search then returns
  // nothing.
  return static_cast<std::size_t>(std::trunc(std::min(*maxResults, static_cast<double>(tools))));
}

}  // namespace

// Members are initialized in the order the class declares them: tools_ must come before results_
// and index_, which read it after the argument has been moved in.
ToolSearchTool::ToolSearchTool(const std::string& branding, std::vector<mcp::ToolDefinition> tools)
    : definition_(searchDefinition(branding)),
      tools_(std::move(tools)),
      results_(resultsJSON(tools_)),
      index_(tools_.empty() ? std::nullopt : std::optional<SearchIndex>(std::in_place, tools_)) {}

std::vector<const mcp::ToolDefinition*> ToolSearchTool::search(std::string_view query, std::size_t limit) const {
  std::vector<const mcp::ToolDefinition*> out;
  if (!index_) return out;
  // The pointers refer into tools_, which is const and so never reallocates; they are valid as
  // long as this object lives.
  for (std::size_t i : index_->search(query, limit)) out.push_back(&tools_[i]);
  return out;
}

core::Result<mcp::CallToolResult> ToolSearchTool::Handle(const core::Context&, const mcp::CallToolRequest& req) {
  auto args = args::bindArgs<SearchArgs>(req.arguments, kToolSearchArgs);
  if (!args) return core::Wrap("failed to parse tool input", args::ParseJSONUnmarshalError(args.error()));
  // Only a zero-length query is refused here; one of blanks or stop words passes and gets an empty
  // "results" list.
  if (args->query.empty()) return core::Wrap("validation failed", args::NewRequiredError("query"));

  const auto hits = search(args->query, limitFor(args->maxResults, tools_.size()));
  std::string out;
  core::JsonWriter w(out);
  w.beginObject().key("results").beginArray();
  // Subtracting the start of tools_ recovers the position, which selects the matching JSON; this
  // works only for pointers into tools_ itself.
  for (const mcp::ToolDefinition* t : hits) w.raw(results_[static_cast<std::size_t>(t - tools_.data())]);
  w.endArray();
  // Counts all searchable tools, not the hits.
  w.key("total_available_tools").number(static_cast<std::uint64_t>(tools_.size()));
  w.key("query").string(args->query).endObject();
  return mcp::CallToolResult::text(std::move(out));
}

}  // namespace velloran::tools
