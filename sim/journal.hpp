// File: sim/journal.hpp
//
// Journal: every service request the stand-in received (method, host, path,
// query, headers, body) with the service it went to and what was answered,
// so tests can assert exactly what a client sent. Bounded: beyond `limit`
// entries or 256 MiB of requests the oldest are dropped and counted; a limit
// of 0 records nothing.
// NOTE: entries hold the requests as sent, API keys included; the journal is
// served only on the loopback control endpoint and never logged.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "sim/reply.hpp"

namespace velloran::sim {

struct JournalEntry {
  std::uint64_t seq = 0;
  std::int64_t unixMs = 0;
  std::string method, host, target, path, query;
  Pairs params;   // the decoded query, in order
  Pairs headers;  // as received, in order
  std::string body;
  std::string service;  // "" when no service matched
  unsigned status = 0;  // 0 for a reset connection
  std::string note;     // the fault played, if any
};

class Journal {
 public:
  explicit Journal(std::size_t limit) : limit_(limit) {}

  // Journal::add(): records `e` and gives it the next sequence number.
  void add(JournalEntry e);

  // Journal::toJson(): {"count","dropped","requests":[...]}, optionally only
  // the entries of one service and those after sequence number `since`.
  std::string toJson(std::string_view service, std::uint64_t since) const;

  // Journal::clear(): forgets everything; returns how many entries there were.
  std::size_t clear();

 private:
  static constexpr std::size_t kMaxBytes = 256u << 20;

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::size_t bytes_ = 0;
  std::deque<std::shared_ptr<const JournalEntry>> entries_;
  std::uint64_t nextSeq_ = 1;
  std::uint64_t dropped_ = 0;
};

}  // namespace velloran::sim
