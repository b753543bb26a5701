// bench_paging: what the first page of a 10,000-record whois_history
// purchase costs the server, next to Boost.JSON parsing the same upstream
// body on its own, and what a later page served from the cache costs.
//
// The real velloranapi-mcp runs over stdio against the stand-in; its CPU time
// is read from /proc (every thread's run time), its peak resident memory from
// VmHWM after resetting it before each call. Each first call asks for a
// domain not asked before, so the server buys and parses the list every time.
// Right before each call this program fetches the same answer from the
// stand-in and times a bare parse of it (this thread's CPU time), so the two
// sides of the ratio take turns on the same bytes under the same load.
// Prints one "ROW|..." line for scripts/bench's summary.
//
//   build/bench/bench_paging [iterations]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "measure.hpp"
#include "support/sim_process.hpp"

extern char** environ;

namespace {

namespace json = boost::json;
using velloran::sim::testing::SimProcess;

constexpr int kRecords = 10000;
constexpr int kLaterPages = 50;
constexpr char kKey[] = "sim-bench-paging";

// ServerProcess: velloranapi-mcp over stdio, one request line in, one
// answer line out.
class ServerProcess {
 public:
  ServerProcess(const std::string& binary, int simPort) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string host = "sim.localhost:" + std::to_string(simPort);
    std::vector<std::string> args{binary, "--api-base-url", "http://" + host};
    std::vector<std::string> env{"VELLORANAPI_TOKEN=" + std::string(kKey), "VELLORANAPI_API_DOMAIN=" + host,
                                 "VELLORANAPI_OAUTH2_ENCRYPTION_KEY=bench-paging-key"};
    // Allocator settings pass through, to compare them.
    for (const char* name : {"GLIBC_TUNABLES", "MALLOC_ARENA_MAX"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toServer_ = in[1];
    fromServer_ = out[0];
  }
  ~ServerProcess() {
    if (toServer_ >= 0) close(toServer_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (fromServer_ >= 0) close(fromServer_);
  }

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  std::string request(const std::string& line) {
    const std::string msg = line + "\n";
    for (std::size_t done = 0; done < msg.size();) {
      const ssize_t n = write(toServer_, msg.data() + done, msg.size() - done);
      if (n <= 0) return {};
      done += static_cast<std::size_t>(n);
    }
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return out;
      }
      char chunk[1 << 16];
      pollfd p{fromServer_, POLLIN, 0};
      if (poll(&p, 1, 120000) <= 0) return {};
      const ssize_t n = read(fromServer_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int toServer_ = -1, fromServer_ = -1;
  std::string buffer_;
};

// cpuNanos(): run time of every thread of `pid`, from schedstat.
double cpuNanos(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(dir + "/" + e->d_name + "/schedstat");
      double ns = 0;
      if (f >> ns) total += ns;
    }
    closedir(d);
  }
  return total;
}

// statusKiB(): a "VmXXX:" line of /proc/PID/status, in KiB.
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

std::string callLine(int id, const json::object& args) {
  json::object params{{"name", "whois_history"}, {"arguments", args}};
  json::object msg{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", std::move(params)}};
  return json::serialize(msg);
}

// page(): the tool result's response object, or null when the call failed.
json::object page(const std::string& line) {
  std::error_code ec;
  const json::value v = json::parse(line, ec);
  if (ec) return {};
  const auto* result = v.as_object().if_contains("result");
  if (!result || result->as_object().contains("isError")) return {};
  const auto& text = result->at("content").at(0).at("text").as_string();
  return json::parse(text).at("velloranapi_response").as_object();
}

std::size_t journalCount(const SimProcess& sim) {
  const auto r = velloran::sim::testing::http("GET", sim.url("", "/_sim/requests?service=whois_history"));
  std::error_code ec;
  const json::value v = json::parse(r.body, ec);
  return ec ? 0 : static_cast<std::size_t>(v.at("count").to_number<std::int64_t>());
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  SimProcess sim({});
  if (!sim.ok()) {
    std::fprintf(stderr, "bench_paging: the stand-in did not start\n");
    return 1;
  }

  // The upstream body itself, as the server receives it, for the bare parse.
  const std::string domain0 = "records-" + std::to_string(kRecords) + ".bench-parse.example";
  const auto direct = velloran::sim::testing::http(
      "POST", sim.url("whois-history", "/api/v1"), {"Content-Type: application/json"},
      R"({"domainName":")" + domain0 + R"(","mode":"purchase","apiKey":")" + kKey + R"(","outputFormat":"JSON"})");
  if (direct.status != 200) {
    std::fprintf(stderr, "bench_paging: the stand-in answered %ld\n", direct.status);
    return 1;
  }
  const std::string& body = direct.body;
  // timedParse(): this thread's CPU time for a bare parse of `text`.
  auto timedParse = [](const std::string& text) {
    const double t0 = threadCpuNanos();
    auto v = json::parse(text);
    const double ns = threadCpuNanos() - t0;
    return v.is_object() ? ns : -1.0;
  };
  if (timedParse(body) < 0) return 1;  // warms the allocator
  std::vector<double> parse;

  ServerProcess server(VELLORAN_MCP_BINARY, sim.port());
  if (!server.ok()) {
    std::fprintf(stderr, "bench_paging: the server did not start\n");
    return 1;
  }
  server.request(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                 R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  // Warm the connection pool and the code paths with a small list.
  page(server.request(callLine(1, {{"domain_name", "records-300.warm.example"}, {"preview_mode", false}})));

  std::vector<double> first, later, peakGrowth;
  std::string token;
  for (int i = 0; i < iterations; ++i) {
    const std::string domain = "records-" + std::to_string(kRecords) + ".bench-" + std::to_string(i) + ".example";
    // Let the stand-in build the answer before the clock runs (its own
    // work), and time the bare parse of that answer.
    const auto same = velloran::sim::testing::http(
        "POST", sim.url("whois-history", "/api/v1"), {"Content-Type: application/json"},
        R"({"domainName":")" + domain + R"(","mode":"purchase","apiKey":")" + kKey + R"(","outputFormat":"JSON"})");
    parse.push_back(timedParse(same.body));
    if (same.status != 200 || parse.back() < 0) {
      std::fprintf(stderr, "bench_paging: the stand-in's answer did not parse\n");
      return 1;
    }
    resetPeak(server.pid());
    const long rssBefore = statusKiB(server.pid(), "VmRSS");
    const double t0 = cpuNanos(server.pid());
    const json::object p =
        page(server.request(callLine(10 + i, {{"domain_name", domain}, {"preview_mode", false}})));
    first.push_back(cpuNanos(server.pid()) - t0);
    peakGrowth.push_back(static_cast<double>(statusKiB(server.pid(), "VmHWM") - rssBefore) * 1024);
    if (p.empty() || p.at("records").as_array().size() != 100) {
      std::fprintf(stderr, "bench_paging: the first page did not come back\n");
      return 1;
    }
    token = std::string(p.at("pagination").at("next_page_token").as_string());
    if (i == 0) {
      // Later pages of the first walk, from the cache.
      const std::size_t before = journalCount(sim);
      for (int k = 0; k < kLaterPages; ++k) {
        const double t1 = cpuNanos(server.pid());
        const json::object q =
            page(server.request(callLine(1000 + k, {{"domain_name", domain}, {"next_page_token", token}})));
        later.push_back(cpuNanos(server.pid()) - t1);
        if (q.empty()) return 1;
      }
      if (journalCount(sim) != before) {
        std::fprintf(stderr, "bench_paging: a later page reached the upstream\n");
        return 1;
      }
    }
  }

  const double mb = 1024.0 * 1024.0;
  const double parseMs = median(parse) / 1e6, firstMs = median(first) / 1e6, laterMs = median(later) / 1e6;
  const double growth = median(peakGrowth);
  std::printf("whois_history, %d records: upstream body %.1f MiB, medians of %d runs\n", kRecords,
              static_cast<double>(body.size()) / mb, iterations);
  std::printf("  %-44s %9.2f ms CPU\n", "Boost.JSON parse of the body alone", parseMs);
  std::printf("  %-44s %9.2f ms CPU   %5.2fx the parse   (goal <= 2x)\n", "server: first page (buy, parse, sort, cache)",
              firstMs, firstMs / parseMs);
  std::printf("  %-44s %9.1f MiB      %5.2fx the body    (goal <= 4x)\n", "server: peak resident growth in that call",
              growth / mb, growth / static_cast<double>(body.size()));
  std::printf("  %-44s %9.3f ms CPU   %5.2f%% of the first (goal < 1%%), 0 upstream requests\n",
              "server: later page, from the cache", laterMs, 100 * laterMs / firstMs);
  const double ratio = std::round(firstMs / parseMs * 100) / 100;
  std::printf("ROW|5|first page of a %d-record history / bare parse|%.2fx|<= 2x|%s\n", kRecords, ratio,
              ratio <= 2 ? "meets" : "misses");
  return 0;
}
