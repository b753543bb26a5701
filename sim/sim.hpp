// File: sim/sim.hpp
//
// Sim: the Velloran API stand-in as one function from a Request to a Reply.
// It routes the request to a service (sim/services.hpp), records it in the
// journal, plays any fault a scenario or a magic word asks for, checks the
// API key the way the service expects it, and generates the answer. Paths
// under /_sim/ are the control endpoint (journal, scenarios, jobs, clock).
// Safe to call from several threads at once.
//
//   Sim sim(config);
//   Reply r = sim.handle(std::move(request));
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "sim/config.hpp"
#include "sim/faults.hpp"
#include "sim/jobs.hpp"
#include "sim/journal.hpp"
#include "sim/reply.hpp"

namespace velloran::sim {

// ScenarioQueue: scenarios posted to the control endpoint, oldest first.
class ScenarioQueue {
 public:
  std::uint64_t add(Scenario s);
  // take(): uses up one request of the first scenario that matches.
  std::optional<Scenario> take(std::string_view service, std::string_view haystack);
  std::string toJson() const;
  std::size_t clear();

 private:
  mutable std::mutex mu_;
  std::deque<Scenario> queue_;
  std::uint64_t nextId_ = 1;
};

// FlakyCounter: how many requests each "flaky-N" input has seen.
class FlakyCounter {
 public:
  // consume(): true (and counts) while `key` has been seen fewer than `n` times.
  bool consume(const std::string& key, int n);
  void clear();

 private:
  std::mutex mu_;
  std::map<std::string, int> seen_;
};

// AnswerCache: large generated answers, so that a benchmark that asks for
// the same 10,000-record history again measures the client, not the
// generator. Bounded by total size; the oldest entries go first.
class AnswerCache {
 public:
  static constexpr std::size_t kMinBody = 1u << 20;     // smaller answers are cheap to make
  static constexpr std::size_t kMaxTotal = 256u << 20;

  std::optional<Reply> find(const std::string& key) const;
  void store(const std::string& key, const Reply& reply);
  void clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, Reply> entries_;
  std::deque<std::string> order_;
  std::size_t total_ = 0;
};

class Sim {
 public:
  explicit Sim(Config config);

  Reply handle(Request req);
  const Config& config() const { return config_; }

 private:
  Reply serve(Request& req, std::string_view path, std::string_view query);
  Reply serveService(Request& req, const ServiceRow*& service, const Pairs& params,
                     std::string_view query);
  Reply control(const Request& req, std::string_view path, std::string_view query);
  bool accepted(std::string_view key) const;

  const Config config_;
  Journal journal_;
  ScenarioQueue scenarios_;
  JobStore jobs_;
  FlakyCounter flaky_;
  AnswerCache cache_;
};

// splitTarget(): path and query of a request target.
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target);

// parseQuery(): the decoded pairs of a query string, in order.
Pairs parseQuery(std::string_view query);

}  // namespace velloran::sim
