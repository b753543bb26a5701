// File: http/metrics.hpp
//
// The metrics of HTTP mode, rendered at /metrics in the Prometheus text
// exposition format (0.0.4): HTTP requests by route, method and status, their
// durations, and the process-wide counters of toolmetrics. All formatting and
// sorting happens at scrape time, on copies.
//
//   Metrics m({.version = "1.16.1", .revision = "0123456789ab"});
//   Handler root = m.middleware(router);   // counts every request
//   router.handle("/metrics", m.handler());
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/clock.hpp"
#include "http/exchange.hpp"
#include "http/run.hpp"
#include "store/shared.hpp"
#include "toolmetrics/toolmetrics.hpp"

namespace velloran::http {

class Metrics {
 public:
  struct Options {
    std::string version;   // "unknown" when empty
    std::string revision;  // "unknown" when empty
    bool modified = false;
    core::WallTime start = std::chrono::system_clock::now();
    const core::Clock* clock = &core::systemClock();
    toolmetrics::Recorder* tools = &toolmetrics::tools();
    toolmetrics::NoticeRecorder* notices = &toolmetrics::notices();
    toolmetrics::FamilyRecorder* initializes = &toolmetrics::initializes();
    toolmetrics::FamilyRecorder* authorizations = &toolmetrics::authorizations();
    std::function<std::vector<OAuth2Series>()> oauthErrors;  // may be empty
    store::SharedPtr shared;  // Redis shared with other replicas; null: memory
  };
  explicit Metrics(Options options);

  // Metrics::middleware(): counts each request whose handler returned
  // normally, once its answer is complete.
  Handler middleware(Handler next);
  void observe(std::string_view path, std::string_view method, int code, double seconds);
  // Metrics::handler(): the /metrics page, for any method.
  Handler handler();
  std::string render() const;

 private:
  Options o_;
  mutable std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> requests_;
  std::map<std::pair<std::string, std::string>, double> durSum_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> durCount_;
};

// classifyPath(): the route label (a small fixed set).
std::string classifyPath(std::string_view path);
// classifyMethod(): GET, PUT, HEAD, POST, DELETE, OPTIONS or "other".
std::string classifyMethod(std::string_view method);
// formatPromFloat(): the shortest %g-style text of `v`.
std::string formatPromFloat(double v);
// escapeLabelValue(): backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view v);

}  // namespace velloran::http
