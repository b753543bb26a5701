/*
 * Counts events in mutex-guarded maps and hands out copies of them. Each Record call adds to a
 * counter that starts at zero when its key is first seen, so a snapshot lists only what has
 * happened at least once. The accessors at the end return one shared recorder each, and the two
 * family recorders keep separate counts.
 */
#include "toolmetrics/toolmetrics.hpp"

#include "core/no_destructor.hpp"

namespace velloran::toolmetrics {

void Recorder::Record(std::string_view tool, bool isError) {
  if (tool.empty()) return;
  std::lock_guard lock(mu_);
  ++counts_[{std::string(tool), std::string(isError ? kError : kSuccess)}];
}

void Recorder::RecordError(std::string_view tool, std::string_view cause) {
  if (tool.empty()) return;
  std::lock_guard lock(mu_);
  ++counts_[{std::string(tool), std::string(kError)}];
  // Raises both maps under one lock. RecordError("whois", "rate_limited") adds one to whois/error
  // and one to whois/rate_limited, so calling Record() for the same failure would count it twice.
  ++errCounts_[{std::string(tool), std::string(cause)}];
}

std::vector<Series> Recorder::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<Series> out;
  out.reserve(counts_.size());
  // The map is ordered by tool and then outcome, so "error" comes before "success" for the same
  // tool.
  for (const auto& [k, n] : counts_) out.push_back({k.first, k.second, n});
  return out;
}

std::vector<ErrorSeries> Recorder::ErrorSnapshot() const {
  std::lock_guard lock(mu_);
  std::vector<ErrorSeries> out;
  out.reserve(errCounts_.size());
  for (const auto& [k, n] : errCounts_) out.push_back({k.first, k.second, n});
  return out;
}

void NoticeRecorder::Record(std::string_view product) {
  if (product.empty()) return;
  std::lock_guard lock(mu_);
  ++counts_[std::string(product)];
}

std::vector<NoticeSeries> NoticeRecorder::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<NoticeSeries> out;
  for (const auto& [p, n] : counts_) out.push_back({p, n});
  return out;
}

void FamilyRecorder::Record(std::string_view family) {
  if (family.empty()) return;
  std::lock_guard lock(mu_);
  ++counts_[std::string(family)];
}

std::vector<FamilySeries> FamilyRecorder::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<FamilySeries> out;
  for (const auto& [f, n] : counts_) out.push_back({f, n});
  return out;
}

Recorder& tools() {
  static core::NoDestructor<Recorder> r;
  return *r;
}
NoticeRecorder& notices() {
  static core::NoDestructor<NoticeRecorder> r;
  return *r;
}
FamilyRecorder& initializes() {
  static core::NoDestructor<FamilyRecorder> r;
  return *r;
}
FamilyRecorder& authorizations() {
  static core::NoDestructor<FamilyRecorder> r;
  return *r;
}

}  // namespace velloran::toolmetrics
