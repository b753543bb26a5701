/*
 * Records requests in a bounded queue and renders them as JSON. add() numbers each entry under the
 * lock, so the queue stays in sequence order, and then drops from the front until both bounds
 * hold. Entries are const once stored, which lets toJson() copy only the pointers under the lock
 * and format them after releasing it.
 */
#include "sim/journal.hpp"

#include <vector>

#include "core/json_writer.hpp"

namespace velloran::sim {

namespace {

// Writes arrays rather than an object, so order and repeated names survive: [["a","1"],["a","2"]].
void writePairs(core::JsonWriter& w, const Pairs& pairs) {
  w.beginArray();
  for (const auto& [k, v] : pairs) w.beginArray().string(k).string(v).endArray();
  w.endArray();
}

}  // namespace

namespace {

// An estimate, with a flat 256 for the other fields. add() subtracts what it once added, so the
// result must depend only on the entry.
std::size_t sizeOf(const JournalEntry& e) {
  std::size_t n = e.target.size() + e.query.size() + e.body.size() + 256;
  for (const auto& [k, v] : e.params) n += k.size() + v.size();
  for (const auto& [k, v] : e.headers) n += k.size() + v.size();
  return n;
}

}  // namespace

void Journal::add(JournalEntry e) {
  if (limit_ == 0) return;
  const std::size_t size = sizeOf(e);
  std::lock_guard lock(mu_);
  e.seq = nextSeq_++;
  entries_.push_back(std::make_shared<const JournalEntry>(std::move(e)));
  bytes_ += size;
  // The newest entry stays even if it alone exceeds kMaxBytes.
  while (entries_.size() > 1 && (entries_.size() > limit_ || bytes_ > kMaxBytes)) {
    bytes_ -= sizeOf(*entries_.front());
    entries_.pop_front();
    ++dropped_;
  }
}

std::string Journal::toJson(std::string_view service, std::uint64_t since) const {
  std::vector<std::shared_ptr<const JournalEntry>> copy;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    dropped = dropped_;
    for (const auto& e : entries_) {
      // since is exclusive: 5 selects entries from 6 on, and 0 selects all.
      if (e->seq > since && (service.empty() || e->service == service)) copy.push_back(e);
    }
  }
  std::string out;
  core::JsonWriter w(out);
  w.beginObject();
  w.key("count").number(static_cast<std::uint64_t>(copy.size()));
  w.key("dropped").number(dropped);
  w.key("requests").beginArray();
  for (const auto& e : copy) {
    w.beginObject();
    w.key("seq").number(e->seq);
    w.key("timeMs").number(e->unixMs);
    w.key("method").string(e->method);
    w.key("host").string(e->host);
    w.key("target").string(e->target);
    w.key("path").string(e->path);
    w.key("query").string(e->query);
    w.key("params");
    writePairs(w, e->params);
    w.key("headers");
    writePairs(w, e->headers);
    w.key("body").string(e->body);
    w.key("service").string(e->service);
    w.key("status").number(static_cast<int>(e->status));
    if (!e->note.empty()) w.key("fault").string(e->note);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return out;
}

std::size_t Journal::clear() {
  std::lock_guard lock(mu_);
  const std::size_t n = entries_.size();
  entries_.clear();
  // nextSeq_ is left alone, so a since value taken before clearing still works.
  dropped_ = 0;
  bytes_ = 0;
  return n;
}

}  // namespace velloran::sim
