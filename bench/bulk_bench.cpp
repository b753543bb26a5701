// bench_bulk: a 200-input bulk_dns_lookup against the stand-in, every
// upstream request answered after 50 ms. Prints, side by side in one run:
//   - the tool itself (concurrency 10): wall time against the ideal of
//     200 / 10 x 50 ms, the requests the stand-in received, the most of
//     them it saw arrive within one 50 ms window (a lower bound of the
//     requests in flight), and the server's CPU time per row;
//   - the fan-out engine under the same upstream client at concurrency 10
//     and 20, with a counter of the requests in flight around each call.
// The ratio column is measured wall time / ideal wall time.
//
//   ninja -C build -j2 bench_bulk && build/bench/bench_bulk
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "mcp/protocol.hpp"
#include "support/sim_process.hpp"
#include "tools/bulk/fanout.hpp"
#include "tools/bulk/fanout_tools.hpp"
#include "upstream/client.hpp"

namespace {

using namespace velloran;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int kInputs = 200;
constexpr int kDelayMs = 50;
constexpr std::string_view kKey = "sim-bench-bulk-5d21";

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

std::vector<std::string> domains(std::string_view run) {
  std::vector<std::string> out;
  for (int i = 0; i < kInputs; ++i) {
    out.push_back("delay-" + std::to_string(kDelayMs) + "." + std::string(run) + std::to_string(i) + ".example");
  }
  return out;
}

struct Journal {
  std::size_t requests = 0;
  int mostInWindow = 0;  // requests arriving within one delay of each other all overlap
};

Journal journal(const sim::testing::SimProcess& sim) {
  auto r = sim::testing::http("GET", sim.url("", "/_sim/requests?service=dns_lookup"));
  Journal out;
  json::error_code ec;
  const json::value doc = json::parse(r.body, ec);
  if (ec || !doc.is_object()) return out;
  std::vector<std::int64_t> times;
  for (const json::value& e : doc.at("requests").as_array()) times.push_back(e.at("timeMs").to_number<std::int64_t>());
  std::sort(times.begin(), times.end());
  out.requests = times.size();
  std::deque<std::int64_t> window;
  for (std::int64_t t : times) {
    window.push_back(t);
    while (window.front() <= t - kDelayMs) window.pop_front();
    out.mostInWindow = std::max(out.mostInWindow, static_cast<int>(window.size()));
  }
  return out;
}

mcp::CallToolRequest request(const std::vector<std::string>& names) {
  json::array list;
  for (const std::string& n : names) list.emplace_back(n);
  mcp::CallToolRequest req;
  req.arguments = json::object{{"domain_names", std::move(list)}};
  return req;
}

void clearJournal(const sim::testing::SimProcess& sim) { sim::testing::http("POST", sim.url("", "/_sim/reset")); }

void printRow(const char* what, int concurrency, double wall, std::size_t rows, std::size_t requests, int most,
              const char* mostHow, double cpu) {
  const double ideal = static_cast<double>(kInputs) / concurrency * kDelayMs / 1000.0;
  std::printf("%-26s %11d %8.3f s %8.3f s %6.3f %8zu %8zu %5d (%s) %9.1f us\n", what, concurrency, wall, ideal,
              wall / ideal, rows, requests, most, mostHow, cpu / static_cast<double>(rows) * 1e6);
}

}  // namespace

int main() {
  sim::testing::SimProcess sim({"--port", "0"});
  if (!sim.ok()) {
    std::fprintf(stderr, "the stand-in did not start:\n%s\n", sim.output().c_str());
    return 1;
  }
  const std::string domain = "sim.localhost:" + std::to_string(sim.port());
  upstream::ClientOptions options;
  options.apiDomain = domain;
  auto client = std::make_shared<upstream::Client>(
      upstream::ClientConfig{std::string(kKey), "http://" + domain, std::chrono::seconds(30), "bench", 0, 0}, "1.16.1",
      "", options);
  const core::Context bg = core::Context::background();

  std::printf("%d inputs, %d ms per upstream request\n", kInputs, kDelayMs);
  std::printf("%-26s %11s %10s %10s %6s %8s %8s %s %12s\n", "run", "concurrency", "wall", "ideal", "ratio", "rows",
              "requests", "most in flight", "cpu/row");

  // A warm-up run, so connection set-up does not count.
  {
    tools::BulkDnsLookupTool tool(*client, "velloranapi");
    const mcp::CallToolRequest req = request(domains("warm"));
    (void)tool.Handle(bg, req);
    clearJournal(sim);
  }

  // The tool, as a client calls it.
  {
    tools::BulkDnsLookupTool tool(*client, "velloranapi");
    const mcp::CallToolRequest req = request(domains("tool"));
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    auto result = tool.Handle(bg, req);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    if (!result || result->isError) {
      std::fprintf(stderr, "bulk_dns_lookup failed\n");
      return 1;
    }
    const auto env = json::parse(result->content.at(0).text).at("velloranapi_response");
    const std::size_t ok = env.at("succeeded").to_number<std::size_t>();
    const Journal j = journal(sim);
    printRow("bulk_dns_lookup tool", 10, wall, ok, j.requests, j.mostInWindow, "journal", cpu);
    clearJournal(sim);
  }

  // The engine, with a counter around each upstream call.
  for (int concurrency : {10, 20}) {
    std::atomic<int> inFlight{0}, most{0};
    tools::bulk::FanoutOptions fanout{.concurrency = concurrency,
                                      .perRowTimeout = std::chrono::milliseconds(1500),
                                      .wallTimeout = std::chrono::seconds(20)};
    const std::vector<std::string> in = domains("engine" + std::to_string(concurrency) + "-");
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    auto out = tools::bulk::RunFanout(bg, in, fanout,
                                      [&](const core::Context& rowCtx, const std::string& d) -> tools::bulk::RowOutcome {
                                        const int now = ++inFlight;
                                        int seen = most.load();
                                        while (now > seen && !most.compare_exchange_weak(seen, now)) {
                                        }
                                        auto answer = client->GetDNSLookup(rowCtx, "", {.DomainName = d, .Type = "A"});
                                        --inFlight;
                                        if (!answer) return *tools::bulk::ClassifyUpstreamError(answer.error());
                                        return std::move(*answer);
                                      });
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    const auto ok = static_cast<std::size_t>(std::count_if(out.rows.begin(), out.rows.end(), [](auto& r) { return r.OK; }));
    const Journal j = journal(sim);
    printRow("RunFanout + client", concurrency, wall, ok, j.requests, most.load(), "counter", cpu);
    clearJournal(sim);
  }
  sim.stop();
  return 0;
}
