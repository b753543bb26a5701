/*
 * Keeps bulk jobs in memory and works out their progress from the clock on demand, with no worker
 * and no stored progress. create() stamps a start time on the shifted clock and processed()
 * compares it with that same clock, so an advance() moves on the jobs created before it. mu_
 * guards the list, the counters and the offset; jobs are handed out as pointers to const and read
 * without it.
 */
#include "sim/jobs.hpp"

#include <fmt/format.h>

#include "sim/datagen.hpp"

namespace velloran::sim {

JobStore::JobPtr JobStore::create(std::string kind, std::string owner,
                                  std::vector<std::string> inputs,
                                  std::vector<std::string> invalid,
                                  std::chrono::milliseconds duration) {
  auto job = std::make_shared<Job>();
  job->kind = std::move(kind);
  job->owner = std::move(owner);
  job->inputs = std::move(inputs);
  job->invalid = std::move(invalid);
  job->duration = duration;
  std::lock_guard lock(mu_);
  // Reads offset_ directly: offset() would lock mu_ again, which std::mutex does not allow.
  job->start = Clock::now() + offset_;
  if (job->kind == "whois") {
    job->number = nextWhois_++;
    std::string seed;
    // The comma keeps inputs apart, so "ab", "c" and "a", "bc" give different seeds.
    for (const auto& d : job->inputs) seed += d + ",";
    const std::uint64_t h = hash64(seed);
    // The counter fills the first group, so equal inputs still get different ids; job 1 starts
    // with 00000001.
    job->requestId = fmt::format("{:08x}-{:04x}-4{:03x}-a{:03x}-{:012x}",
                                 static_cast<std::uint32_t>(job->number),
                                 (h >> 48) & 0xffff, (h >> 36) & 0xfff, (h >> 24) & 0xfff,
                                 h & 0xffffffffffffULL);
  } else {
    job->number = nextEmail_++;
    job->requestId = std::to_string(job->number);
  }
  jobs_.push_back(job);
  while (jobs_.size() > kMaxJobs) jobs_.pop_front();
  return job;
}

JobStore::JobPtr JobStore::find(std::string_view kind, std::string_view requestId) const {
  std::lock_guard lock(mu_);
  for (const auto& job : jobs_) {
    if (job->kind == kind && job->requestId == requestId) return job;
  }
  return nullptr;
}

std::size_t JobStore::processed(const Job& job) const {
  const auto now = Clock::now() + offset();
  const std::size_t total = job.inputs.size();
  if (job.duration.count() <= 0 || now >= job.start + job.duration) return total;
  // Keeps a negative elapsed time from the cast to size_t, for instance when a job held across
  // reset() starts ahead of the clock again.
  if (now <= job.start) return 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - job.start);
  // Rounds down: 10 inputs over 4000 ms give 2 after 1000 ms.
  return static_cast<std::size_t>(static_cast<double>(total) *
                                  static_cast<double>(elapsed.count()) /
                                  static_cast<double>(job.duration.count()));
}

void JobStore::advance(std::chrono::milliseconds by) {
  std::lock_guard lock(mu_);
  offset_ += by;
}

std::chrono::milliseconds JobStore::offset() const {
  std::lock_guard lock(mu_);
  return offset_;
}

void JobStore::reset() {
  std::lock_guard lock(mu_);
  jobs_.clear();
  nextWhois_ = 1;
  nextEmail_ = 1001;
  offset_ = std::chrono::milliseconds(0);
}

std::string JobStore::toJson() const {
  std::deque<JobPtr> copy;
  {
    // Copied so that mu_ is free again when processed() and offset() lock it below.
    std::lock_guard lock(mu_);
    copy = jobs_;
  }
  std::string out;
  core::JsonWriter w(out);
  w.beginObject().key("jobs").beginArray();
  for (const auto& job : copy) {
    w.beginObject();
    w.key("kind").string(job->kind);
    w.key("requestId").string(job->requestId);
    w.key("total").number(static_cast<std::uint64_t>(job->inputs.size()));
    w.key("processed").number(static_cast<std::uint64_t>(processed(*job)));
    w.key("invalid").number(static_cast<std::uint64_t>(job->invalid.size()));
    w.key("durationMs").number(static_cast<std::int64_t>(job->duration.count()));
    w.endObject();
  }
  w.endArray().key("clockOffsetMs").number(static_cast<std::int64_t>(offset().count()));
  w.endObject();
  return out;
}

}  // namespace velloran::sim
