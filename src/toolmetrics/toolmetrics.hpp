// File: toolmetrics/toolmetrics.hpp
//
// Process-wide counters that the MCP layer fills and the metrics page reads:
// tool calls by outcome, tool errors by cause, low-balance notices by
// product, and client families. Each recorder has its own lock, held for one
// map update or one copy.
//
//   toolmetrics::tools().RecordError("whois", "rate_limited");
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velloran::toolmetrics {

inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kError = "error";

struct Series {
  std::string Tool, Outcome;
  std::uint64_t Count = 0;
};
struct ErrorSeries {
  std::string Tool, Cause;
  std::uint64_t Count = 0;
};
struct NoticeSeries {
  std::string Product;
  std::uint64_t Count = 0;
};
struct FamilySeries {
  std::string Family;
  std::uint64_t Count = 0;
};

class Recorder {
 public:
  // Recorder::Record(): one call of `tool`, a success or an error.
  void Record(std::string_view tool, bool isError);
  // Recorder::RecordError(): one failed call of `tool` and one for its cause.
  void RecordError(std::string_view tool, std::string_view cause);
  std::vector<Series> Snapshot() const;
  std::vector<ErrorSeries> ErrorSnapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::uint64_t, std::less<>> counts_;
  std::map<std::pair<std::string, std::string>, std::uint64_t, std::less<>> errCounts_;
};

class NoticeRecorder {
 public:
  void Record(std::string_view product);
  std::vector<NoticeSeries> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
};

class FamilyRecorder {
 public:
  void Record(std::string_view family);
  std::vector<FamilySeries> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
};

// The process-wide instances.
Recorder& tools();
NoticeRecorder& notices();
FamilyRecorder& initializes();
FamilyRecorder& authorizations();

}  // namespace velloran::toolmetrics
