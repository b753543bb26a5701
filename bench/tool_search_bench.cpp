// bench_tool_search: tool_search over the full registry of this build, as
// the server registers it with deferred loading. Prints the index build
// time beside the time of one query (goal: under 20 us), and a 1 MiB query
// next to one of half the size (linear work reads as a ratio near 2).
//
//   build/bench/bench_tool_search
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "registry/registry.hpp"
#include "tools/discovery/tool_search_tool.hpp"
#include "upstream/client.hpp"

namespace {

using namespace velloran;
using Clock = std::chrono::steady_clock;

// The definitions tool_search is built over, captured from the registry.
std::vector<mcp::ToolDefinition> registeredDefinitions() {
  // This config only has to be complete enough for registration to run, and its base URL is on
  // loopback, so a request sent through this client would stay on the machine.
  registry::ToolsConfig cfg;
  cfg.Client = upstream::NewClient(upstream::ClientConfig{.APIKey = "bench-key", .BaseURL = "http://127.0.0.1:9"},
                                   "1.16.1", "velloranapi");
  cfg.Version = "1.16.1";
  cfg.DeferLoading = true;
  std::vector<mcp::ToolDefinition> captured;
  registry::RegistrySeams seams = registry::defaultSeams();
  // The default factory is kept before the seam is replaced, so the replacement can still build
  // the real tool. It copies the definitions first because the next line moves them away. Both
  // locals are captured by reference, so setup must run before this function returns.
  auto make = seams.makeToolSearch;
  seams.makeToolSearch = [&](std::vector<mcp::ToolDefinition> defs, const std::string& branding) {
    captured = defs;
    return make(std::move(defs), branding);
  };
  core::Logger quiet;
  quiet.setSinkForTest([](std::string_view) {});
  // The definitions arrive through the seam above while setup runs; its return value only tells
  // whether it failed.
  auto setup = registry::setupToolsImplForTest(cfg, false, {registry::registryTable(), seams, &quiet, &quiet});
  if (!setup) {
    std::fprintf(stderr, "setup failed: %s\n", setup.error().text().c_str());
    std::exit(1);
  }
  return captured;
}

// Mean wall time of one call in seconds. Nothing is run beforehand, so the first, cold call counts
// in the mean.
template <class F>
double secondsPer(int rounds, F&& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double>(Clock::now() - t0).count() / rounds;
}

mcp::CallToolRequest request(const std::string& query) {
  mcp::CallToolRequest req;
  req.name = "tool_search";
  req.arguments = boost::json::object{{"query", query}};
  return req;
}

// Whole chunks are appended until the size is reached, so the result can overshoot by part of a
// chunk: asking for 30 bytes gives two 21-byte chunks, 42 in all. The running number makes each
// chunk differ.
std::string hugeQuery(std::size_t bytes) {
  std::string q;
  for (int i = 0; q.size() < bytes; ++i) q += "word" + std::to_string(i) + " domain history ";
  return q;
}

}  // namespace

int main() {
  const std::vector<mcp::ToolDefinition> defs = registeredDefinitions();
  // Sums sizes from every result, and the exit status reads it, so the measured work cannot be
  // dropped as unused.
  std::size_t sink = 0;

  const double build = secondsPer(200, [&] {
    tools::ToolSearchTool t("velloranapi", defs);
    sink += t.definition().name.size();
  });
  tools::ToolSearchTool tool("velloranapi", defs);

  const std::vector<std::string> queries = {
      "who owns this domain", "registration history", "is this IP a VPN", "expiring domains",
      "verify an email address", "certificate chain of a site", "credits left", "dns records for many domains",
  };
  std::vector<mcp::CallToolRequest> reqs;
  for (const auto& q : queries) reqs.push_back(request(q));
  const core::Context ctx = core::Context::background();
  // Each round sends all eight queries, 160,000 calls in total, hence the division by their
  // number. The requests are built beforehand to keep that cost out of the timing.
  const double query = secondsPer(20000, [&] {
                         for (const auto& r : reqs) sink += tool.Handle(ctx, r)->content[0].text.size();
                       }) /
                       static_cast<double>(reqs.size());

  // Doubling the size makes growth readable: linear work gives a ratio near 2, quadratic work near
  // 4.
  const auto half = request(hugeQuery(512 * 1024));
  const auto full = request(hugeQuery(1024 * 1024));
  const double halfTime = secondsPer(5, [&] { sink += tool.Handle(ctx, half)->content[0].text.size(); });
  const double fullTime = secondsPer(5, [&] { sink += tool.Handle(ctx, full)->content[0].text.size(); });

  std::printf("tool_search over the %zu tools registered with deferred loading\n", defs.size());
  std::printf("  %-34s %10.1f us\n", "index build (once, at start-up)", build * 1e6);
  std::printf("  %-34s %10.2f us   %s (goal: under 20 us); %.0f queries cost one build\n", "one query, through Handle",
              query * 1e6, query < 20e-6 ? "ok" : "OVER", build / query);
  std::printf("  %-34s %10.2f ms\n", "a 512 KiB query", halfTime * 1e3);
  std::printf("  %-34s %10.2f ms   %.2fx the 512 KiB query (linear: about 2)\n", "a 1 MiB query", fullTime * 1e3,
              fullTime / halfTime);
  return sink == 0 ? 1 : 0;
}
