// The tool registry over a table of fake tools shaped like the real one:
// disabling, deferral, hero checks, tool_search, the close list and the
// seams later modules fill.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>
#include <mutex>

#include "args/errors.hpp"
#include "lowbalance/products.hpp"
#include "mcp/inprocess_client.hpp"
#include "registry/instructions.hpp"
#include "registry/registry.hpp"
#include "registry/spend_cap.hpp"
#include "support/fake_whois_client.hpp"

namespace velloran::registry {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Registry key and definition name of every row, in table order.
constexpr std::pair<std::string_view, std::string_view> kRows[] = {
    {"whois", "whois"},
    {"categorization", "categorization"},
    {"email_verification", "email_verification"},
    {"reverse_ip", "reverse_ip"},
    {"reverse_mx", "reverse_mx"},
    {"reverse_ns", "reverse_ns"},
    {"reverse_dns", "reverse_dns"},
    {"reverse_whois", "reverse_whois"},
    {"reverse_whois_advanced", "reverse_whois_advanced"},
    {"registrant_alert", "registrant_alert"},
    {"brand_alert", "brand_alert"},
    {"disposable_email_check", "disposable_email_check"},
    {"whois_history", "whois_history"},
    {"ssl_certificates", "ssl_certificates"},
    {"subdomain_lookup", "subdomain_lookup"},
    {"domain_subdomain_discovery", "domain_and_subdomain_discovery"},
    {"dns_lookup", "dns_lookup"},
    {"dns_history", "dns_history"},
    {"ip_geolocation", "ipgeolocation"},
    {"ip_netblocks", "ip_netblocks"},
    {"threat_intelligence", "threat_intelligence"},
    {"domain_info", "domain_info"},
    {"typosquatting", "typosquatting"},
    {"domain_reputation", "domain_reputation"},
    {"website_screenshot", "website_screenshot"},
    {"vpn_proxy_detection", "vpn_proxy_detection"},
    {"bulk_whois", "bulk_whois"},
    {"bulk_dns_lookup", "bulk_dns_lookup"},
    {"bulk_subdomain_lookup", "bulk_subdomain_lookup"},
    {"bulk_ip_geolocation", "bulk_ip_geolocation"},
    {"bulk_email_verification", "bulk_email_verification"},
    {"bulk_vpn_proxy_detection", "bulk_vpn_proxy_detection"},
    {"bulk_job_status", "bulk_job_status"},
    {"bulk_job_results", "bulk_job_results"},
    {"account_balance", "account_balance"},
};

using CloseLog = std::shared_ptr<std::vector<std::string>>;

// A tool that answers with its own name and needs no client, so the tests below exercise the
// registry and not tool logic.
class FakeTool : public tools::Tool {
 public:
  explicit FakeTool(std::string_view name) {
    def_.name = std::string(name);
    def_.description = "Fake " + def_.name + ".";
    // The `properties` object must be present: SeamsReachTheServer adds a member to it through the
    // declareConfirm seam.
    def_.inputSchema = json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})").as_object();
  }
  core::Result<mcp::CallToolResult> Handle(const core::Context&, const mcp::CallToolRequest&) override {
    return mcp::CallToolResult::text(def_.name);
  }
  const mcp::ToolDefinition& definition() const override { return def_; }

 private:
  mcp::ToolDefinition def_;
};

// Is a Closeable as well as a tool, which lets the registry find it for the close list. Each Close
// adds the name to the shared log, so repeated calls and their order can be seen there.
class ClosingTool final : public FakeTool, public tools::Closeable {
 public:
  ClosingTool(std::string_view name, CloseLog log) : FakeTool(name), log_(std::move(log)) {}
  void Close() override { log_->push_back(definition().name); }

 private:
  CloseLog log_;
};

// Stands in for the low-balance engine in the close log, where its fixed text marks its position
// among the tools.
class FakeEngine final : public tools::Closeable {
 public:
  explicit FakeEngine(CloseLog log) : log_(std::move(log)) {}
  void Close() override { log_->push_back("low-balance engine"); }

 private:
  CloseLog log_;
};

// The fake registry: whois_history closes, subdomain_lookup is the shared
// instance, the rest are plain.
std::vector<RegistryEntry> fakeTable(const CloseLog& closes, core::Error whoisHistoryError = {}) {
  std::vector<RegistryEntry> table;
  // Keeps the order of kRows, which the tests on listing and closing depend on.
  for (const auto& [key, name] : kRows) {
    if (key == "whois_history") {
      // `name = name` gives the lambda its own string_view copy of the structured binding; the
      // text behind it is a literal in kRows and outlives the table.
      table.push_back({key, [closes, whoisHistoryError, name = name](const RegistryDeps&) -> core::Result<ToolPtr> {
                         // The default error is empty and tests false, so the row fails just when
                         // a test passes in a real error.
                         if (whoisHistoryError) return whoisHistoryError;
                         return ToolPtr(std::make_shared<ClosingTool>(name, closes));
                       }});
    } else if (key == "subdomain_lookup") {
      // Hands out the instance it receives instead of making one, so the same object can reach the
      // close list from two sides.
      table.push_back({key, [](const RegistryDeps& deps) -> core::Result<ToolPtr> { return deps.subdomainLookup; }});
    } else {
      table.push_back({key, [name = name](const RegistryDeps&) -> core::Result<ToolPtr> {
                         return ToolPtr(std::make_shared<FakeTool>(name));
                       }});
    }
  }
  return table;
}

// Bundles the table, seams and loggers for one setup. `closes` must stay declared before `table`,
// whose initializer uses it. The lambdas made in the constructor hold `this`, so a Harness must
// not be copied or moved.
struct Harness {
  CloseLog closes = std::make_shared<std::vector<std::string>>();
  std::vector<RegistryEntry> table = fakeTable(closes);
  RegistrySeams seams;
  core::Logger serverLog;
  core::Logger processLog;
  std::vector<std::string> serverLines;
  std::vector<std::string> processLines;
  std::vector<mcp::ToolDefinition> searchedTools;  // what tool_search was built over

  Harness() {
    serverLog.setSinkForTest([this](std::string_view l) { serverLines.emplace_back(l); });
    processLog.setSinkForTest([this](std::string_view l) { processLines.emplace_back(l); });
    // The defaults come first and single seams are replaced after them; the other way round the
    // assignment would undo the replacements.
    seams = defaultSeams();
    seams.makeLowBalance = [this](const ToolsConfig&) -> core::Result<LowBalanceParts> {
      return LowBalanceParts{std::make_shared<FakeEngine>(closes), {}, {}};
    };
    seams.makeSubdomainLookup = [this](const ToolsConfig&) -> core::Result<ToolPtr> {
      return ToolPtr(std::make_shared<ClosingTool>("subdomain_lookup", closes));
    };
    // Saved before the seam is overwritten, because the wrapper needs the original to build the
    // tool; calling the seam from inside itself would never end.
    auto placeholder = seams.makeToolSearch;
    seams.makeToolSearch = [this, placeholder](std::vector<mcp::ToolDefinition> defs, const std::string& branding) {
      // Copies the definitions before they are moved on, so a test can inspect what the search
      // tool was given.
      searchedTools = defs;
      return placeholder(std::move(defs), branding);
    };
  }

  // Reads table and seams at the time of the call, so a test may change either on the Harness
  // first. A RegistryEnv is made afresh for each setup.
  core::Result<ToolsSetup> setup(const ToolsConfig& cfg, bool hosted = false) {
    return setupToolsImplForTest(cfg, hosted, RegistryEnv{table, seams, &serverLog, &processLog});
  }
};

// Fills in hero names but leaves HeroToolsSet alone, which stands for defaults that the user did
// not give. That is why a plain config causes no warning while deferral is off.
ToolsConfig config(std::vector<std::string> disabled = {}) {
  ToolsConfig cfg;
  cfg.Version = "1.16.1";
  cfg.Branding = "velloranapi";
  cfg.DisabledTools = std::move(disabled);
  cfg.HeroTools = {"whois", "domain_info", "threat_intelligence"};
  return cfg;
}

// What a client learns from one initialize and one tools/list, in plain strings that are easy to
// compare.
struct Listed {
  std::vector<std::string> names;
  std::vector<std::string> deferred;
  std::string instructions;
  std::string serverName;
};

// Goes through an in-process client instead of reading the server's tables, so the tests see
// names, flags and instructions as they are sent.
Listed list(const std::shared_ptr<mcp::Server>& server) {
  mcp::InProcessClient client(server);
  // start() reports a failure by its return value, so false means that the client is running.
  EXPECT_FALSE(client.start());
  const auto ctx = core::Context::background();
  auto init = client.initialize(ctx, "2025-11-25", {"test", "1", true});
  EXPECT_TRUE(init);
  Listed out;
  out.instructions = init->instructions;
  out.serverName = init->serverName + " " + init->serverVersion;
  auto page = client.listTools(ctx);
  EXPECT_TRUE(page);
  // An empty cursor means that the list came as one page; otherwise the counts in the tests would
  // cover just the first part.
  EXPECT_EQ(page->nextCursor, "");
  for (const auto& t : page->tools) {
    out.names.emplace_back(t.at("name").as_string());
    if (const auto* d = t.if_contains("defer_loading")) {
      EXPECT_EQ(*d, true) << "defer_loading is written only when true";
      out.deferred.push_back(out.names.back());
    }
  }
  return out;
}

// Disabling goes by the registry key, not by the name that clients see. "ipgeolocation" therefore
// removes nothing and leaves 35 tools, while "ip_geolocation" removes one and leaves 34. The
// closing sentence then uses the client's name, `ipgeolocation`, and the log line uses the key.
TEST(Registry, DisablesByRegistryKey) {
  struct Case {
    const char* name;
    std::vector<std::string> disabled;
    std::size_t wantTools;
    const char* gone;           // a definition name that must be missing, or ""
    const char* wantLog;        // a server log line, or ""
    const char* closing;        // the instructions' closing sentence, or "" for none
  };
  const Case cases[] = {
      {"definition name is not a key", {"ipgeolocation"}, 35, "", "", ""},
      {"key of ipgeolocation", {"ip_geolocation"}, 34, "ipgeolocation", R"(Skipping disabled tool: "ip_geolocation")",
       "This server has these tools turned off, so ignore them above: `ipgeolocation`."},
      {"key of domain_and_subdomain_discovery", {"domain_subdomain_discovery"}, 34, "domain_and_subdomain_discovery",
       R"(Skipping disabled tool: "domain_subdomain_discovery")",
       "This server has these tools turned off, so ignore them above: `domain_and_subdomain_discovery`."},
      {"two tools, sorted by name", {"whois", "ip_geolocation"}, 33, "whois", "",
       "This server has these tools turned off, so ignore them above: `ipgeolocation`, `whois`."},
      {"entries match exactly", {"", " whois", "WHOIS"}, 35, "", "", ""},
      {"tool_search without deferral", {"tool_search"}, 35, "", "", ""},
      {"shared subdomain tool disabled", {"subdomain_lookup"}, 34, "subdomain_lookup", "",
       "This server has these tools turned off, so ignore them above: `subdomain_lookup`."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Harness per case keeps the log lines of one case out of the next.
    Harness h;
    auto setup = h.setup(config(c.disabled));
    ASSERT_TRUE(setup) << setup.error().text();
    const Listed l = list(setup->server);
    EXPECT_EQ(l.names.size(), c.wantTools);
    // Without deferral the search tool is not registered, whether or not the disabled list names
    // it.
    EXPECT_THAT(l.names, Not(::testing::Contains("tool_search")));
    // An empty string starts with the terminating zero, so testing the first character skips the
    // check for cases that expect nothing to be missing.
    if (*c.gone) {
      EXPECT_THAT(l.names, Not(::testing::Contains(std::string(c.gone))));
    }
    if (*c.wantLog) {
      EXPECT_THAT(h.serverLines, ::testing::Contains(std::string(c.wantLog)));
    }
    if (*c.closing) {
      EXPECT_EQ(l.instructions, std::string(baseInstructions()) + "\n\n" + c.closing);
    } else {
      EXPECT_EQ(l.instructions, baseInstructions());
    }
    // Expects the line once, or not at all in the case that disables whois. Wrapping the literal
    // in std::string makes == compare the characters and not two pointers.
    EXPECT_THAT(h.serverLines, ::testing::Contains(R"(Added tool: "whois" (loaded, defer-loading off))")
                                   .Times(c.gone == std::string("whois") ? 0 : 1));
    for (const auto& line : h.serverLines) EXPECT_THAT(line, Not(HasSubstr("tool_search")));
  }
}

// The views: each named tool's definition carries its view's URI, the
// server serves the view of every enabled tool (and only those) and
// announces the extension.
TEST(Registry, LinksTheViews) {
  // Twelve tools share five views: the eight bulk tools all point to bulk-results.html, so turning
  // one of them off must not remove that view.
  const std::map<std::string, std::string> want{
      {"whois_history", "ui://velloranapi/whois-history.html"},
      {"dns_history", "ui://velloranapi/dns-history.html"},
      {"website_screenshot", "ui://velloranapi/screenshot.html"},
      {"domain_reputation", "ui://velloranapi/reputation.html"},
      {"bulk_whois", "ui://velloranapi/bulk-results.html"},
      {"bulk_dns_lookup", "ui://velloranapi/bulk-results.html"},
      {"bulk_subdomain_lookup", "ui://velloranapi/bulk-results.html"},
      {"bulk_ip_geolocation", "ui://velloranapi/bulk-results.html"},
      {"bulk_email_verification", "ui://velloranapi/bulk-results.html"},
      {"bulk_vpn_proxy_detection", "ui://velloranapi/bulk-results.html"},
      {"bulk_job_status", "ui://velloranapi/bulk-results.html"},
      {"bulk_job_results", "ui://velloranapi/bulk-results.html"},
  };
  const struct {
    const char* name;
    std::vector<std::string> disabled;
    std::vector<std::string> resources;
  } cases[] = {
      {"every tool on", {},
       {"ui://velloranapi/whois-history.html", "ui://velloranapi/dns-history.html",
        "ui://velloranapi/bulk-results.html", "ui://velloranapi/screenshot.html", "ui://velloranapi/reputation.html"}},
      {"the screenshot tool off", {"website_screenshot"},
       {"ui://velloranapi/whois-history.html", "ui://velloranapi/dns-history.html",
        "ui://velloranapi/bulk-results.html", "ui://velloranapi/reputation.html"}},
      {"no tool with a view", {"whois_history", "dns_history", "website_screenshot", "domain_reputation"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::vector<std::string> disabled = c.disabled;
    // A case that expects no views also has to switch off the bulk tools, so the tools of `want`
    // are added to its list. Four names then appear twice, which disabling must tolerate.
    if (c.resources.empty()) {
      for (const auto& [tool, uri] : want) disabled.push_back(tool);
    }
    auto setup = h.setup(config(disabled));
    ASSERT_TRUE(setup) << setup.error().text();
    const auto& server = *setup->server;
    std::vector<std::string> uris;
    for (const auto& r : server.resources()) {
      uris.push_back(r.uri);
      EXPECT_EQ(r.mimeType, "text/html;profile=mcp-app");
      EXPECT_THAT(r.text, HasSubstr("<!doctype html>"));
    }
    // Compares the order as well and shows that the shared bulk view is served once, not once per
    // tool.
    EXPECT_EQ(uris, c.resources);
    const json::object caps = server.capabilities(mcp::Era::Modern);
    // The extension is announced just when there is a view to serve, so a server without views
    // shows no `extensions` at all.
    EXPECT_EQ(caps.contains("extensions"), !c.resources.empty());
    for (const auto& [key, name] : kRows) {
      const mcp::ToolDefinition* def = server.findTool(name);
      // A disabled tool is not on the server, so there is no definition to check.
      if (def == nullptr) continue;
      const auto it = want.find(std::string(name));
      if (it == want.end()) {
        // The mirror check: a tool outside `want` must not carry a link to a view.
        EXPECT_FALSE(def->meta.contains("ui")) << name;
        continue;
      }
      // The URI is stored twice, nested under `ui` and under the flat key `ui/resourceUri`.
      // Comparing the serialized text fixes both, along with the absence of other members.
      EXPECT_EQ(json::serialize(def->meta), R"({"ui":{"resourceUri":")" + it->second + R"("},"ui/resourceUri":")" +
                                                 it->second + R"("})")
          << name;
    }
  }
}

// With deferral on, 35 registry tools and tool_search make 36. Three heroes stay loaded, so 35 - 3
// = 32 are marked as deferred, and tool_search must be loaded itself because the others are found
// through it.
TEST(Registry, DefersAllButTheHeroes) {
  Harness h;
  ToolsConfig cfg = config();
  cfg.DeferLoading = true;
  auto setup = h.setup(cfg);
  ASSERT_TRUE(setup) << setup.error().text();
  const Listed l = list(setup->server);
  ASSERT_EQ(l.names.size(), 36u);
  EXPECT_EQ(l.names.back(), "tool_search");
  EXPECT_EQ(l.deferred.size(), 32u);
  std::vector<std::string> loaded;
  for (const auto& n : l.names) {
    if (std::find(l.deferred.begin(), l.deferred.end(), n) == l.deferred.end()) loaded.push_back(n);
  }
  // The order is that of the table, not of the hero list, which names domain_info before
  // threat_intelligence.
  EXPECT_THAT(loaded, ElementsAre("whois", "threat_intelligence", "domain_info", "tool_search"));

  ASSERT_EQ(h.searchedTools.size(), 35u) << "tool_search searches every registered tool";
  // The flags must be set before the definitions are passed to the search tool; these two rows
  // show a hero and a deferred tool in its copy.
  EXPECT_FALSE(h.searchedTools[0].deferLoading);  // whois
  EXPECT_TRUE(h.searchedTools[1].deferLoading);   // categorization
  // The log uses registry keys, so the row appears as "ip_geolocation" although the client sees
  // "ipgeolocation".
  EXPECT_THAT(h.serverLines, ::testing::IsSupersetOf({
                                 R"(Added tool: "whois" (hero, always-loaded))",
                                 R"(Added tool: "ip_geolocation" (deferred, on-demand via tool_search))",
                                 R"(Added tool: "tool_search")",
                             }));
  std::string lastAdded;  // tool_search is added after every registry tool
  for (const auto& line : h.serverLines) {
    if (line.starts_with("Added tool: ")) lastAdded = line;
  }
  EXPECT_EQ(lastAdded, R"(Added tool: "tool_search")");
}

// An empty hero list that was set on purpose is valid and defers all 35 registry tools;
// tool_search alone stays loaded.
TEST(Registry, DefersEveryToolWithNoHeroes) {
  Harness h;
  ToolsConfig cfg = config();
  cfg.DeferLoading = true;
  cfg.HeroTools = {};
  // Marks the empty list as the user's choice, as opposed to one that was never given.
  cfg.HeroToolsSet = true;
  auto setup = h.setup(cfg);
  ASSERT_TRUE(setup) << setup.error().text();
  const Listed l = list(setup->server);
  EXPECT_EQ(l.names.size(), 36u);
  EXPECT_EQ(l.deferred.size(), 35u);
}

// Heroes are given by definition name and disabled tools by registry key, so "ip_geolocation" is
// an unknown hero, while the hero "ipgeolocation" conflicts with the disabled key
// "ip_geolocation". The checks stop setup when deferral is on; with deferral off the same kind of
// duplicate brings no error, just the warning.
TEST(Registry, HeroChecks) {
  struct Case {
    const char* name;
    bool defer;
    std::vector<std::string> heroes;
    std::vector<std::string> disabled;
    const char* wantError;    // "" when setup succeeds
    const char* wantWarning;  // process log line, or ""
  };
  const Case cases[] = {
      {"hero named by registry key", true, {"ip_geolocation"}, {}, R"(hero_tools entry "ip_geolocation" is not a registered tool name)", ""},
      {"tool_search is no registry tool", true, {"whois", "tool_search"}, {}, R"(hero_tools entry "tool_search" is not a registered tool name)", ""},
      {"disabled hero", true, {"domain_info", "whois"}, {"whois"}, R"(hero_tools entry "whois" is also in disabled_tools; resolve the conflict)", ""},
      {"hero twice", true, {"whois", "dns_lookup", "whois"}, {}, R"(hero_tools entry "whois" appears twice; remove the duplicate)", ""},
      {"definition name of a disabled row is still a tool name", true, {"ipgeolocation"}, {"ip_geolocation"},
       R"(hero_tools entry "ipgeolocation" is also in disabled_tools; resolve the conflict)", ""},
      {"tool_search disabled with deferral", true, {"whois"}, {"tool_search"},
       "defer_loading requires tool_search to be enabled, but it is in the disabled tools list", ""},
      {"no deferral: only a warning", false, {"whois", "whois"}, {}, "",
       R"(warning: hero_tools=["whois" "whois"] has no effect because defer_loading is off; pass --defer-loading to enable selective deferral)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ToolsConfig cfg = config(c.disabled);
    cfg.DeferLoading = c.defer;
    cfg.HeroTools = c.heroes;
    // Treats the heroes as given by the user, without which the last case would log no warning.
    cfg.HeroToolsSet = true;
    auto setup = h.setup(cfg);
    if (*c.wantError) {
      ASSERT_FALSE(setup);
      EXPECT_EQ(setup.error().text(), c.wantError);
    } else {
      ASSERT_TRUE(setup) << setup.error().text();
    }
    if (*c.wantWarning) {
      // ElementsAre with one entry also shows that the warning is logged a single time.
      EXPECT_THAT(h.processLines, ElementsAre(c.wantWarning));
    } else {
      EXPECT_THAT(h.processLines, ::testing::IsEmpty());
    }
  }

  Harness quiet;
  auto setup = quiet.setup(config());  // heroes not given on the command line: no warning
  ASSERT_TRUE(setup);
  EXPECT_THAT(quiet.processLines, ::testing::IsEmpty());
}

// The engine comes first, then the shared subdomain instance, then the closable rows in table
// order, where whois_history stands before subdomain_lookup. The shared instance is reached twice,
// once from its seam and once through its row, so its Close must bear a second call.
TEST(Registry, CloseListOrder) {
  Harness h;
  // Disabling hides a tool from clients but does not stop it from being built, and what was built
  // has to be closed.
  auto setup = h.setup(config({"whois_history", "subdomain_lookup"}));  // disabled tools are closed too
  ASSERT_TRUE(setup) << setup.error().text();
  EXPECT_THAT(*h.closes, ::testing::IsEmpty()) << "setup closes nothing";
  setup->close();
  EXPECT_THAT(*h.closes, ElementsAre("low-balance engine", "subdomain_lookup", "whois_history", "subdomain_lookup"));
}

TEST(Registry, ConstructionErrors) {
  // One error object serves all three blocks, so that the first can check by identity that the
  // wrapped error still leads back to it.
  const core::Error cause = core::Error::New("cache too big");
  {
    Harness h;
    // Replaces the table made by the constructor with one whose whois_history row fails; the same
    // close log is passed on.
    h.table = fakeTable(h.closes, cause);
    auto setup = h.setup(config({"whois_history"}));  // disabling does not hide it
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error().text(), R"(failed to create "whois_history" tool: cache too big)");
    // The added text must wrap the cause and not replace it, or callers could no longer test for
    // the original error.
    EXPECT_TRUE(core::is(setup.error(), cause));
  }
  {
    Harness h;
    // Replacing a seam is enough here, since setup runs after this line and reads the seams then.
    h.seams.makeLowBalance = [&](const ToolsConfig&) -> core::Result<LowBalanceParts> { return cause; };
    auto setup = h.setup(config());
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error().text(), "failed to create low-balance-notice engine: cache too big");
  }
  {
    Harness h;
    h.seams.makeSubdomainLookup = [&](const ToolsConfig&) -> core::Result<ToolPtr> { return cause; };
    auto setup = h.setup(config());
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error().text(), "failed to create subdomain_lookup tool: cache too big");
  }
}

// Each seam records what it was given, and the checks then follow those values to the server, the
// search tool and two real calls.
TEST(Registry, SeamsReachTheServer) {
  Harness h;
  std::vector<std::string> trace;
  bool sawHosted = false;
  // A set, as the pipeline input has this type; the disabled names arrive there without order or
  // repeats.
  std::set<std::string> sawDisabled;
  // The lambda and the middleware made in it hold references to locals of this test, so the server
  // must not handle calls after the test returns.
  h.seams.makePipeline = [&](const PipelineInputs& in) {
    sawHosted = in.hosted;
    sawDisabled = in.disabled;
    Pipeline p;
    // A middleware takes the next handler and returns a new one around it; `next` is copied into
    // the inner lambda because the parameter is gone by the time a call arrives.
    p.middlewares.push_back([&trace](mcp::ToolHandler next) -> mcp::ToolHandler {
      return [&trace, next](const core::Context& ctx, const mcp::CallToolRequest& req) {
        trace.push_back("middleware " + req.name);
        return next(ctx, req);
      };
    });
    p.hooks.beforeCallTool.push_back(
        [&trace](const core::Context&, const mcp::RequestId&, const mcp::CallToolRequest& req) {
          trace.push_back("hook " + req.name);
        });
    return p;
  };
  h.seams.declareConfirm = [](mcp::ToolDefinition& def) {
    // Changes the definition in place, which is why the fake schema needs its `properties` object.
    if (def.name.starts_with("bulk_")) def.inputSchema["properties"].as_object()["confirm"] = json::object{{"type", "boolean"}};
  };
  ToolsConfig cfg = config({"account_balance"});
  cfg.Branding = "acme";
  cfg.DeferLoading = true;
  auto setup = h.setup(cfg, true);
  ASSERT_TRUE(setup) << setup.error().text();
  EXPECT_TRUE(sawHosted);
  EXPECT_EQ(sawDisabled, std::set<std::string>{"account_balance"});
  // The server name is the branding with "-mcp" added, followed here by the version from the
  // config. Listing makes no tool call, so `trace` is still empty afterwards.
  EXPECT_EQ(list(setup->server).serverName, "acme-mcp 1.16.1");

  for (const auto& def : h.searchedTools) {
    SCOPED_TRACE(def.name);
    // Shows that the confirm seam ran before the definitions were handed to the search tool, and
    // that the other tools were left unchanged.
    EXPECT_EQ(def.inputSchema.at("properties").as_object().contains("confirm"), def.name.starts_with("bulk_"));
  }

  // Sends the calls straight to handle, without a client; the replies are not needed, because
  // `trace` tells the story.
  setup->server->handle(core::Context::background(),
                        mcp::parseMessage(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whois"}})"),
                        nullptr);
  setup->server->handle(core::Context::background(),
                        mcp::parseMessage(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tool_search","arguments":{"query":"whois"}}})"),
                        nullptr);
  // The hook runs before the middleware, and tool_search passes through both like a tool of the
  // table.
  EXPECT_THAT(trace, ElementsAre("hook whois", "middleware whois", "hook tool_search", "middleware tool_search"));
}

// The table this build registers: its rows are rows of the full list, in
// the same order; each builds a tool whose definition carries the row's
// name; and what is registered agrees with the price table, the products
// and the instructions.
TEST(Registry, TheTableOfThisBuild) {
  ToolsConfig cfg = config();
  // A strict mock fails the test on any call it was not told to expect, so building the tools must
  // not touch the upstream client.
  cfg.Client = std::make_shared<::testing::StrictMock<testing::FakeWhoisClient>>();
  auto shared = makeSubdomainLookupTool(cfg);  // the instance the subdomain_lookup row hands out
  ASSERT_TRUE(shared) << shared.error().text();
  const RegistryDeps deps{cfg, *shared};
  // These three spend no credits of a product, so the product lookup must come back empty for them
  // and filled for the other rows.
  const std::set<std::string_view> noProduct{"account_balance", "bulk_job_status", "bulk_job_results"};
  // Moves forward and never back. A row that is repeated, unknown or placed before its predecessor
  // sends the search to the end of kRows and fails the assertion below. Rows may be missing from
  // the build, since the search skips over them.
  std::size_t next = 0;  // where in kRows the next row may stand
  for (const RegistryEntry& entry : registryTable()) {
    SCOPED_TRACE(entry.key);
    while (next < std::size(kRows) && kRows[next].first != entry.key) ++next;
    ASSERT_LT(next, std::size(kRows)) << "not a row of the full list, or out of order";
    // Takes the row's definition name and steps past it in one go, so the same row cannot match
    // twice.
    const std::string_view name = kRows[next++].second;

    auto tool = entry.make(deps);
    ASSERT_TRUE(tool) << tool.error().text();
    const mcp::ToolDefinition& def = (*tool)->definition();
    EXPECT_EQ(def.name, name);
    // The validator returns an error or nothing, so false means that the definition was accepted.
    EXPECT_FALSE(mcp::validateToolDefinition(def));
    EXPECT_NE(creditCostFor(name), nullptr) << "no price row";
    EXPECT_EQ(lowbalance::ProductIDForTool(name).has_value(), !noProduct.contains(name));
    // The backticks matter: without them the mention of `bulk_whois` would satisfy the check for
    // `whois`.
    EXPECT_THAT(std::string(baseInstructions()), HasSubstr("`" + std::string(name) + "`"));
  }
}

// Every input property of every tool this build registers (tool_search
// included) is read by the tool's binder, each of its items' properties too:
// a call that holds only that property, with a value of another JSON type,
// is refused before any upstream call (the client is strict) as invalid
// input, or in the tool's own words naming the property. A property the
// tool left unread would leave the call as if it were empty.
TEST(Registry, EveryPropertyIsBound) {
  ToolsConfig cfg = config();
  // Strict on purpose: a tool that overlooked the bad value and went on to the upstream call would
  // fail here as well.
  cfg.Client = std::make_shared<::testing::StrictMock<testing::FakeWhoisClient>>();
  auto shared = makeSubdomainLookupTool(cfg);
  ASSERT_TRUE(shared) << shared.error().text();
  const RegistryDeps deps{cfg, *shared};
  std::vector<ToolPtr> tools;
  std::vector<mcp::ToolDefinition> defs;
  for (const RegistryEntry& entry : registryTable()) {
    auto tool = entry.make(deps);
    ASSERT_TRUE(tool) << tool.error().text();
    tools.push_back(*tool);
    defs.push_back((*tool)->definition());
  }
  // The search tool is not a row of the table, so it is built through its seam, over the
  // definitions collected above, and then tested like the others.
  tools.push_back(defaultSeams().makeToolSearch(defs, cfg.Branding));

  // Gives for each schema type a value of another type, such as the number 5 for a string. A
  // property with a type not listed here, for example "integer", makes at() throw, so such a type
  // needs an entry first.
  const std::map<std::string, json::value> wrongValue = {
      {"string", 5}, {"number", "5"}, {"boolean", "true"}, {"array", 5}};
  for (const ToolPtr& tool : tools) {
    const mcp::ToolDefinition& def = tool->definition();
    for (const auto& property : def.inputSchema.at("properties").as_object()) {
      const std::string name(property.key());
      const json::object& schema = property.value().as_object();
      // Pairs the name to look for in the error with the arguments to send. The first entry is the
      // property itself: a string property `q` gives {"q":5}.
      std::vector<std::pair<std::string, json::object>> calls = {
          {name, {{name, wrongValue.at(std::string(schema.at("type").as_string()))}}}};
      // Adds one call per member when the items are objects with declared properties. For an array
      // `a` whose items have a string member `b`, the arguments are {"a":[{"b":5}]}, and the name
      // to look for is `b`.
      if (const auto* items = schema.if_contains("items"); items && items->as_object().contains("properties")) {
        for (const auto& member : items->at("properties").as_object()) {
          json::object item{{member.key(), wrongValue.at(std::string(member.value().at("type").as_string()))}};
          calls.push_back({std::string(member.key()), {{name, json::array{std::move(item)}}}});
        }
      }
      for (const auto& [named, arguments] : calls) {
        SCOPED_TRACE(def.name + " " + json::serialize(arguments));
        mcp::CallToolRequest req;
        req.name = def.name;
        req.arguments = arguments;
        // Calls the tool directly, without the pipeline, so the error is the one from the tool and
        // no middleware can refuse the call first.
        auto result = tool->Handle(core::Context::background(), req);
        ASSERT_FALSE(result.ok());
        // Invalid input is accepted as it is, since its text need not name the property. Any other
        // error has to mention it, which shows that the refusal concerns this property and not,
        // say, a different one that is missing.
        if (!core::is(result.error(), args::errInvalidInput())) {
          EXPECT_THAT(result.error().text(), HasSubstr(named));
        }
      }
    }
  }
}

// The real table and seams over a fake upstream client: every row builds,
// the shared subdomain_lookup instance is the registered one, and closing the
// caches twice is harmless.
TEST(Registry, RealTableBuilds) {
  core::Logger quiet;
  // Throws the lines away; the sink keeps the setup output of three rounds out of the test log.
  quiet.setSinkForTest([](std::string_view) {});
  for (const long long cacheMB : {-1LL, 0LL, 1LL}) {  // below 1: no cache at all
    SCOPED_TRACE(cacheMB);
    ToolsConfig cfg = config();
    cfg.CacheSizeMB = cacheMB;
    // A nice mock lets unexpected calls pass without a warning, as this test is about building and
    // closing and not about upstream traffic.
    cfg.Client = std::make_shared<::testing::NiceMock<velloran::testing::FakeWhoisClient>>();
    auto setup = setupToolsImplForTest(cfg, false, RegistryEnv{registryTable(), defaultSeams(), &quiet, &quiet});
    ASSERT_TRUE(setup) << setup.error().text();
    const Listed listed = list(setup->server);
    // Deferral is off, so tool_search is not added and the list is exactly as long as the table.
    EXPECT_EQ(listed.names.size(), registryTable().size());
    EXPECT_THAT(listed.names, ::testing::IsSupersetOf({"whois_history", "subdomain_lookup"}));
    // Closed twice in a row on the same setup, once per cache size, including the two sizes for
    // which there is no cache to close.
    setup->close();
    setup->close();
  }
}

}  // namespace
}  // namespace velloran::registry
