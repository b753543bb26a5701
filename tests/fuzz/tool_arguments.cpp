// libFuzzer target: the argument handling of every tool. The first input
// byte picks a tool of the registry; the rest is the call's `arguments`
// (any JSON value, most often an object). The call runs under a context
// that has already ended, so everything before the upstream request runs
// (binding, validation, page tokens, job IDs, the address guard's checks)
// and no request leaves the process. A tool may refuse the arguments or
// answer with an error result; it must not crash, and its refusal must name
// a cause.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/no_destructor.hpp"
#include "registry/registry.hpp"
#include "registry/tools_config.hpp"
#include "upstream/client.hpp"

namespace {

using namespace velloran;

struct Registry {
  std::vector<registry::ToolPtr> all;
  core::Context ended;  // already cancelled
};

Registry makeRegistry() {
  registry::ToolsConfig cfg;
  // Nothing is sent (the context has ended); the address is never reached.
  cfg.Client = upstream::NewClient({.APIKey = "fuzz-key-0123456789abcdef0123456789", .BaseURL = "http://127.0.0.1:9"},
                                   "fuzz", "velloranapi");
  cfg.CacheSizeMB = 1;
  cfg.BulkWaitBudget = std::chrono::milliseconds(1);
  auto shared = registry::makeSubdomainLookupTool(cfg);
  const registry::RegistryDeps deps{cfg, shared ? *shared : nullptr};
  std::vector<registry::ToolPtr> all;
  for (const auto& row : registry::registryTable()) {
    auto tool = row.make(deps);
    if (tool && *tool) all.push_back(std::move(*tool));
  }
  auto [ctx, cancel] = core::Context::background().withCancel();
  cancel();
  return Registry{std::move(all), ctx};
}

// builtRegistry(): built once and never destroyed, so no exit-time destructor
// races a tool's own threads.
const Registry& builtRegistry() {
  static const core::NoDestructor<Registry> r(makeRegistry());
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Registry& t = builtRegistry();
  if (size == 0 || t.all.empty()) return 0;
  tools::Tool& tool = *t.all[data[0] % t.all.size()];
  boost::json::error_code ec;
  boost::json::value args = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), ec);
  if (ec) return 0;

  mcp::CallToolRequest req;
  req.name = tool.definition().name;
  req.arguments = std::move(args);
  auto result = tool.Handle(t.ended, req);
  if (!result && result.error().text().empty()) std::abort();
  return 0;
}
