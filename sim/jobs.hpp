// File: sim/jobs.hpp
//
// JobStore: the asynchronous bulk jobs (bulk WHOIS and bulk e-mail
// verification). A job processes its inputs evenly over its duration, so
// polls see progress advance with time. The job clock is the monotonic clock
// plus an offset that the control endpoint can advance, so a test can move a
// job forward without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json_writer.hpp"

namespace velloran::sim {

class JobStore {
 public:
  using Clock = std::chrono::steady_clock;

  struct Job {
    std::string kind;       // "whois" or "email"
    std::string requestId;  // bulk WHOIS: the requestId text; e-mail: the id in decimal
    std::int64_t number = 0;
    std::string owner;      // the API key that created it
    std::vector<std::string> inputs;   // the accepted inputs, in order
    std::vector<std::string> invalid;  // inputs refused at creation
    Clock::time_point start;
    std::chrono::milliseconds duration{0};
  };
  using JobPtr = std::shared_ptr<const Job>;

  // JobStore::create(): a new job of `kind` started now.
  JobPtr create(std::string kind, std::string owner, std::vector<std::string> inputs,
                std::vector<std::string> invalid, std::chrono::milliseconds duration);

  // JobStore::find(): the job of `kind` with `requestId`, or nullptr.
  JobPtr find(std::string_view kind, std::string_view requestId) const;

  // JobStore::processed(): how many inputs of `job` are done by now.
  std::size_t processed(const Job& job) const;

  // JobStore::advance(): moves the job clock forward.
  void advance(std::chrono::milliseconds by);
  std::chrono::milliseconds offset() const;

  // JobStore::reset(): forgets every job, the clock offset and the counters.
  void reset();

  // JobStore::toJson(): every job with its progress.
  std::string toJson() const;

 private:
  static constexpr std::size_t kMaxJobs = 1000;

  mutable std::mutex mu_;
  std::deque<JobPtr> jobs_;
  std::int64_t nextWhois_ = 1;
  std::int64_t nextEmail_ = 1001;
  std::chrono::milliseconds offset_{0};
};

}  // namespace velloran::sim
