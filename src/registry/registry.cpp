/*
 * Assembles a server from the configuration. It builds the pipeline first, since the server takes
 * it at construction, then the tools, their views, task support, the instructions and finally
 * tool_search. Each step that can fail returns an error naming what failed, and setup stops there.
 * On success the caller gets the server and a close function for the closeable parts gathered on
 * the way. The optional parts come from function seams, so a test can leave them empty or replace
 * them.
 */
#include "registry/registry.hpp"

#include <algorithm>
#include <map>

#include "core/defaults.hpp"
#include "core/text_format.hpp"
#include "registry/instructions.hpp"
#include "ui/views.hpp"

namespace velloran::registry {

namespace {

// One logger for the whole process, created on first use and shared by servers set up without
// their own.
core::Logger& serverLogger() {
  static core::Logger logger(2);
  return logger;
}

// The branding "acme" gives "acme-mcp"; an empty branding falls back to the default.
std::string serverName(const ToolsConfig& cfg) {
  const std::string_view branding = cfg.Branding.empty() ? defaults::kBranding : std::string_view(cfg.Branding);
  return std::string(branding) + "-mcp";
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The order of the steps matters: the hero checks and the instructions need the tool names, which
// are known only once the tools are built, and tool_search needs the finished list of definitions.
core::Result<ToolsSetup> setupTools(const ToolsConfig& cfg, bool hosted, const RegistryEnv& env) {
  // Two loggers are in use: this one reports which tools were added or skipped, and the process
  // logger carries warnings about the configuration. A null pointer in env selects the default.
  core::Logger& log = env.serverLogger ? *env.serverLogger : serverLogger();
  core::Logger& processLog = env.processLogger ? *env.processLogger : core::processLogger();
  const RegistrySeams& seams = env.seams;
  std::vector<std::shared_ptr<tools::Closeable>> closeList;

  LowBalanceParts lowBalance;
  if (seams.makeLowBalance) {
    auto parts = seams.makeLowBalance(cfg);
    if (!parts) return core::Wrap("failed to create low-balance-notice engine", parts.error());
    lowBalance = std::move(*parts);
  }
  if (lowBalance.engine) closeList.push_back(lowBalance.engine);

  // Disabled tools are given by registry key, while hero tools are given by definition name.
  // keyOfName below links the two, so the lists must not be compared directly.
  const std::set<std::string> disabled(cfg.DisabledTools.begin(), cfg.DisabledTools.end());

  // The pipeline looks tools up on the server it serves, which exists only
  // once the pipeline is built: it holds a weak reference filled in below.
  auto serverRef = std::make_shared<std::weak_ptr<const mcp::Server>>();
  // The reference is weak because the server owns the hooks and the hooks own this lookup; a
  // strong one would form a cycle that is never freed. Until the reference is filled, or after the
  // server is gone, the lookup returns null.
  auto findTool = [serverRef](std::string_view name) -> const mcp::ToolDefinition* {
    const auto s = serverRef->lock();
    return s ? s->findTool(name) : nullptr;
  };
  Pipeline pipeline;
  if (seams.makePipeline) {
    pipeline = seams.makePipeline(PipelineInputs{cfg, hosted, log, disabled, lowBalance, findTool});
  }
  mcp::ServerOptions options;
  options.toolMiddlewares = std::move(pipeline.middlewares);
  options.hooks = std::move(pipeline.hooks);
  auto server = std::make_shared<mcp::Server>(serverName(cfg), cfg.Version, std::move(options));
  *serverRef = server;
  server->declarePrompts();
  server->declareResources();

  // Built once and handed to each table entry through RegistryDeps, so the tools that need it can
  // share one instance.
  ToolPtr subdomainLookup;
  if (seams.makeSubdomainLookup) {
    auto tool = seams.makeSubdomainLookup(cfg);
    if (!tool) return core::Wrap("failed to create subdomain_lookup tool", tool.error());
    subdomainLookup = std::move(*tool);
  }
  // The cast gives null for a tool that has nothing to close, or when no tool was made.
  if (auto c = std::dynamic_pointer_cast<tools::Closeable>(subdomainLookup)) closeList.push_back(std::move(c));

  // Every tool is built before any is registered; a construction error is
  // reported at its own row.
  std::shared_ptr<tools::JobTasks> jobTasks;
  // Without a client there is no task support, and the setTasks() step further down is skipped.
  if (cfg.Client) jobTasks = std::make_shared<tools::JobTasks>(cfg.Client, tools::JobTasks::Options{.shared = cfg.Shared});
  const RegistryDeps deps{cfg, subdomainLookup, jobTasks};
  std::vector<core::Result<ToolPtr>> built;
  built.reserve(env.table.size());
  for (const RegistryEntry& entry : env.table) built.push_back(entry.make(deps));

  std::map<std::string, std::string> keyOfName;  // definition name -> registry key
  std::set<std::string> enabledNames;
  std::vector<mcp::ToolDefinition> registered;
  for (std::size_t i = 0; i < env.table.size(); ++i) {
    const std::string key(env.table[i].key);
    // Checked before the disabled test, so a tool that cannot be built fails the setup even if it
    // is turned off. A disabled tool is also kept in the close list and in keyOfName, which lets
    // the instructions name it.
    if (!built[i]) return core::Wrap("failed to create " + core::quote(key) + " tool", built[i].error());
    const ToolPtr tool = *built[i];
    if (auto c = std::dynamic_pointer_cast<tools::Closeable>(tool)) closeList.push_back(std::move(c));

    mcp::ToolDefinition def = tool->definition();
    keyOfName[def.name] = key;
    if (disabled.contains(key)) {
      log.print("Skipping disabled tool: " + core::quote(key));
      continue;
    }
    enabledNames.insert(def.name);
    const bool hero = contains(cfg.HeroTools, def.name);
    // The changes to def have to be finished before addTool(), so that the server and the list
    // given to tool_search hold the same definition.
    if (cfg.DeferLoading && !hero) def.deferLoading = true;
    if (seams.declareConfirm) seams.declareConfirm(def);
    if (const ui::View* view = ui::viewFor(def.name)) ui::linkView(def.meta, *view);

    // The handler holds the tool by shared_ptr, which keeps it alive for as long as the handler
    // exists.
    auto handler = [tool](const core::Context& ctx, const mcp::CallToolRequest& req) { return tool->Handle(ctx, req); };
    if (auto err = server->addTool(def, std::move(handler)))
      return core::Wrap("failed to register " + core::quote(key) + " tool", err);
    registered.push_back(std::move(def));

    if (!cfg.DeferLoading) {
      log.print("Added tool: " + core::quote(key) + " (loaded, defer-loading off)");
    } else if (hero) {
      log.print("Added tool: " + core::quote(key) + " (hero, always-loaded)");
    } else {
      log.print("Added tool: " + core::quote(key) + " (deferred, on-demand via tool_search)");
    }
  }

  // The views of the enabled tools, for hosts that render them.
  bool anyView = false;
  for (const ui::View& view : ui::views()) {
    // A view is skipped only when none of its tools is enabled; one enabled tool is enough to
    // register it.
    if (std::none_of(view.tools.begin(), view.tools.end(),
                     [&](std::string_view t) { return enabledNames.contains(std::string(t)); }))
      continue;
    if (auto err = server->addResource(ui::resourceOf(view)))
      return core::Wrap("failed to register view " + core::quote(std::string(view.uri)), err);
    anyView = true;
  }
  if (anyView) server->declareExtension(std::string(ui::kExtension), ui::extensionSettings());

  // Tasks are served when a tool that runs as one is on; a completed
  // task's result is bulk_job_results' answer, so that is checked too.
  if (jobTasks && (enabledNames.contains("bulk_whois") || enabledNames.contains("bulk_email_verification"))) {
    server->setTasks(jobTasks);
    if (!enabledNames.contains("bulk_job_results"))
      processLog.print(core::LogLevel::warn,
                       "warning: bulk_job_results is disabled, so completed bulk tasks cannot show their results; "
                       "enable it, or disable bulk_whois and bulk_email_verification");
  }

  std::vector<std::string> disabledNames;
  std::vector<std::string> enabledList;
  // Splits the names by whether their key is disabled. Definition names go into the text, because
  // those are what the model calls.
  for (const auto& [name, key] : keyOfName) (disabled.contains(key) ? disabledNames : enabledList).push_back(name);
  server->setInstructions(instructionsFor(std::move(disabledNames), std::move(enabledList)));

  if (cfg.DeferLoading) {
    // Once the first test has passed, a name that is not enabled must be a disabled one, so the
    // order decides which message appears. For {"whois", "whois"} the second insert fails and the
    // duplicate is reported.
    std::set<std::string> seen;
    for (const std::string& hero : cfg.HeroTools) {
      if (!enabledNames.contains(hero) && !keyOfName.contains(hero))
        return core::Error::New("hero_tools entry " + core::quote(hero) + " is not a registered tool name");
      if (!enabledNames.contains(hero))
        return core::Error::New("hero_tools entry " + core::quote(hero) +
                                " is also in disabled_tools; resolve the conflict");
      if (!seen.insert(hero).second)
        return core::Error::New("hero_tools entry " + core::quote(hero) + " appears twice; remove the duplicate");
    }
  } else if (cfg.HeroToolsSet) {
    processLog.print(core::LogLevel::warn, "warning: hero_tools=" + core::quoteList(cfg.HeroTools) +
                     " has no effect because defer_loading is off; pass --defer-loading to enable selective deferral");
  }

  if (cfg.DeferLoading) {
    // Deferred tools are reached through tool_search, so deferring without it would leave them out
    // of reach.
    if (disabled.contains("tool_search"))
      return core::Error::New(
          "defer_loading requires tool_search to be enabled, but it is in the disabled tools list");
    if (seams.makeToolSearch) {
      const std::string branding = cfg.Branding.empty() ? std::string(defaults::kBranding) : cfg.Branding;
      // Receives only the registered definitions, so a search cannot offer a disabled tool.
      ToolPtr search = seams.makeToolSearch(registered, branding);
      auto handler = [search](const core::Context& ctx, const mcp::CallToolRequest& req) {
        return search->Handle(ctx, req);
      };
      if (auto err = server->addTool(search->definition(), std::move(handler)))
        return core::Wrap("failed to register \"tool_search\" tool", err);
      log.print("Added tool: " + core::quote("tool_search"));
    }
  }

  // The close function owns the list, which keeps the parts alive until it is destroyed. It closes
  // them in the order they were gathered: the low-balance engine, the shared subdomain lookup,
  // then the table's tools.
  auto close = [closeList = std::move(closeList)] {
    for (const auto& c : closeList) c->Close();
  };
  return ToolsSetup{std::move(server), std::move(close)};
}

}  // namespace

core::Result<ToolsSetup> setupToolsImpl(const ToolsConfig& cfg, bool hosted) {
  // The two null pointers select the default loggers.
  return setupTools(cfg, hosted, RegistryEnv{registryTable(), defaultSeams(), nullptr, nullptr});
}

core::Result<ToolsSetup> setupToolsImplForTest(const ToolsConfig& cfg, bool hosted, const RegistryEnv& env) {
  return setupTools(cfg, hosted, env);
}

}  // namespace velloran::registry
