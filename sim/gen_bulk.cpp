// Answers of the asynchronous bulk services: bulk WHOIS and bulk e-mail
// verification. Creating a job stores it in the JobStore; the job processes
// its inputs evenly over its duration ("job-seconds-N" in any input, the
// scenario member "jobSeconds", or --job-ms-per-item per input), so polls
// see progress advance with time.
#include <fmt/format.h>

#include <variant>

#include "core/json_writer.hpp"
#include "core/strings.hpp"
#include "sim/call.hpp"

namespace velloran::sim {

namespace {

using core::JsonWriter;
using std::chrono::milliseconds;

// Serves two kinds of job, "whois" and "email", with the same life cycle. A create call checks the
// list, stores the inputs under the caller's key and returns an id. Later calls pass that id back,
// and the job must exist and belong to the same key. The store keeps the inputs but no results
// from here: a read asks how many inputs count as processed and works out the answers for that
// leading part of the list from the text of the inputs.
constexpr std::size_t kMaxBulkInputs = 10000;

// A name needs a dot, at most 253 characters, and labels of 1 to 63 letters, digits, hyphens or
// underscores with no hyphen at either end. So "my_host.example" passes, while "localhost" and
// "-a.example" do not.
bool validDomain(std::string_view d) {
  if (d.empty() || d.size() > 253 || d.find('.') == std::string_view::npos) return false;
  for (const auto& label : core::split(d, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label) {
      // std::isalnum is undefined for negative values, so bytes above 127 have to be cast first.
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') return false;
    }
  }
  return true;
}

// A requested duration covers the whole job whatever its size: jobSeconds 3 gives 3000 ms for one
// input or for a thousand. Otherwise 200 inputs at 50 ms per item take 10000 ms, and a job without
// inputs takes no time.
milliseconds jobDuration(const Call& c, std::size_t inputs) {
  if (c.shaping.jobSeconds) return milliseconds(*c.shaping.jobSeconds * 1000);
  return milliseconds(static_cast<std::int64_t>(inputs) * c.config.jobMsPerItem);
}

// findJob(): the caller's job, or the service's 404 answer.
std::variant<JobStore::JobPtr, Reply> findJob(const Call& c, std::string_view kind,
                                              std::string_view requestId) {
  auto job = c.jobs.find(kind, requestId);
  // A job of another key gets the same answer as an unknown id, so a caller cannot learn that the
  // id exists.
  if (!job || job->owner != c.key) {
    return c.notFound(fmt::format("no bulk request {} for this account", requestId));
  }
  return job;
}

}  // namespace

// Names that fail validDomain() do not fail the call. They are left out of the job and listed in
// the answer, so a list of nothing but bad names still creates a job, with zero inputs. The size
// limit counts the names as sent, good and bad together.
Reply genBulkWhoisCreate(const Call& c) {
  bool ok = true;
  const auto domains = stringList(c.member("domains"), &ok);
  if (!ok || domains.empty()) return c.invalid("domains must be a non-empty list of domain names");
  if (domains.size() > kMaxBulkInputs) {
    return c.invalid(fmt::format("domains holds at most {} names, got {}", kMaxBulkInputs, domains.size()));
  }
  std::vector<std::string> valid, invalid;
  for (const auto& d : domains) {
    // Accepted names are stored in lower case, while rejected ones keep their spelling so the
    // caller can recognise them. Duplicates stay in the list and count separately.
    if (validDomain(d)) valid.push_back(core::toLowerAscii(d));
    else invalid.push_back(d);
  }
  // Taken before the list is moved into create(), because arguments are evaluated in no fixed
  // order and size() could otherwise see an emptied vector.
  const std::size_t count = valid.size();
  auto job = c.jobs.create("whois", std::string(c.key), std::move(valid), invalid, jobDuration(c, count));
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("messageCode").number(200);
  w.key("message").string("OK");
  w.key("requestId").string(job->requestId);
  w.key("invalidDomains").beginArray();
  for (const auto& d : invalid) w.string(d);
  w.endArray();
  w.endObject();
  return Reply::json(200, std::move(out));
}

Reply genBulkWhoisRecords(const Call& c) {
  const auto requestId = c.text("requestId");
  if (!requestId || requestId->empty()) return c.invalid("requestId is required");
  bool bad = false;
  const auto maxRecords = c.integer("maxRecords", &bad);
  if (bad || (maxRecords && *maxRecords < 1)) return c.invalid("maxRecords must be a positive integer");
  const auto startIndex = c.integer("startIndex", &bad);
  if (bad || (startIndex && *startIndex < 1)) return c.invalid("startIndex must be a positive integer");
  auto found = findJob(c, "whois", *requestId);
  if (auto* r = std::get_if<Reply>(&found)) return std::move(*r);
  const JobStore::Job& job = *std::get<JobStore::JobPtr>(found);
  const std::size_t total = job.inputs.size();
  // Read once, because progress moves with time: the counts and the record window below must
  // describe the same moment, and left plus processed must equal the total.
  const std::size_t processed = c.jobs.processed(job);
  // startIndex counts from 1. With startIndex 3, maxRecords 2 and 10 inputs processed, begin is 2
  // and end is 4, which yields the records with index 3 and 4. A start beyond the processed part
  // leaves end at or below begin and the list empty.
  const std::size_t begin = static_cast<std::size_t>(startIndex.value_or(1) - 1);
  const std::size_t end = std::min(processed, begin + static_cast<std::size_t>(maxRecords.value_or(10000)));
  std::string out;
  // The test avoids an unsigned wrap when begin lies past end. The size is just an estimate to
  // save reallocations; the string still grows if needed.
  out.reserve(end > begin ? (end - begin) * 2200 + 256 : 256);
  JsonWriter w(out);
  w.beginObject();
  w.key("recordsLeft").number(static_cast<std::uint64_t>(total - processed));
  w.key("recordsProcessed").number(static_cast<std::uint64_t>(processed));
  w.key("totalRecords").number(static_cast<std::uint64_t>(total));
  w.key("domainList").beginArray();
  // The full input list is sent whatever the window or the progress.
  for (const auto& d : job.inputs) w.string(d);
  w.endArray();
  w.key("whoisRecords").beginArray();
  WhoisOptions opt;
  opt.rawTexts = false;
  for (std::size_t i = begin; i < end; ++i) {
    const std::string& d = job.inputs[i];
    std::int64_t status = 0;
    for (const auto& word : words(d)) {
      // The prefix is 13 characters long, and words() splits at dots, so
      // "whois-status-404.example" gives 404. Text that is not a number gives 0, which counts as
      // success, and the last matching word wins.
      if (core::startsWith(word, "whois-status-") && word.size() > 13) {
        status = std::atoi(word.c_str() + 13);
      }
    }
    w.beginObject();
    w.key("index").number(static_cast<std::uint64_t>(i + 1));
    w.key("domainName").string(d);
    w.key("whoisRecordStatus").number(status);
    w.key("domainFetchedTime").string(whoisDate(kReferenceUnix));
    // An entry with a non-zero status carries no whoisRecord member at all.
    if (status == 0) {
      w.key("whoisRecord");
      writeWhoisRecord(w, d, opt);
    }
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return Reply::json(200, std::move(out));
}

// Addresses are stored as given, without a syntax check; bad ones show up later through their
// verdict. The numeric id returned here is what the other e-mail calls turn back into text to find
// the job.
Reply genBulkEmailCreate(const Call& c) {
  bool ok = true;
  const auto emails = stringList(c.member("emails"), &ok);
  if (!ok || emails.empty()) return c.invalid("emails must be a non-empty list of addresses");
  if (emails.size() > kMaxBulkInputs) {
    return c.invalid(fmt::format("emails holds at most {} addresses, got {}", kMaxBulkInputs, emails.size()));
  }
  if (auto f = c.text("format"); f && !core::equalsIgnoreCaseAscii(*f, "json")) {
    return c.invalid("format must be json");
  }
  const std::size_t count = emails.size();
  auto job = c.jobs.create("email", std::string(c.key), emails, {}, jobDuration(c, count));
  std::string out;
  JsonWriter w(out);
  w.beginObject().key("response").beginObject();
  w.key("id").number(job->number);
  w.key("total_emails").number(static_cast<std::uint64_t>(count));
  w.key("date_start").string(whoisDate(kReferenceUnix));
  w.endObject().endObject();
  return Reply::json(200, std::move(out));
}

Reply genBulkEmailStatus(const Call& c) {
  const auto* ids = c.member("ids");
  if (!ids || !ids->is_array() || ids->get_array().empty()) return c.invalid("ids must be a non-empty list of request ids");
  std::string out;
  JsonWriter w(out);
  w.beginObject().key("response").beginArray();
  for (const auto& v : ids->get_array()) {
    std::int64_t id = 0;
    // The JSON library may hold an integer as signed or unsigned, so both are tried. A double or a
    // string ends the whole call with an error, even after other ids were handled.
    if (v.is_int64()) id = v.get_int64();
    else if (v.is_uint64()) id = static_cast<std::int64_t>(v.get_uint64());
    else return c.invalid("ids must be integers");
    auto job = c.jobs.find("email", std::to_string(id));
    // Unknown and foreign ids are skipped silently, so the answer can hold fewer entries than were
    // asked for, or none.
    if (!job || job->owner != c.key) continue;
    const std::size_t total = job->inputs.size();
    const std::size_t processed = c.jobs.processed(*job);
    std::size_t invalid = 0, failed = 0;
    for (std::size_t i = 0; i < processed; ++i) {
      // Failure is tested first, which keeps an address from being counted as both failed and
      // invalid.
      if (hasWord(job->inputs[i], "verify-failed")) ++failed;
      else if (emailVerdict(job->inputs[i]) == "invalid") ++invalid;
    }
    w.beginObject();
    w.key("id").number(id);
    w.key("ready").number(processed == total ? 1 : 0);
    w.key("total_emails").number(static_cast<std::uint64_t>(total));
    w.key("processed_emails").number(static_cast<std::uint64_t>(processed));
    w.key("invalid_emails").number(static_cast<std::uint64_t>(invalid));
    w.key("failed_emails").number(static_cast<std::uint64_t>(failed));
    w.key("date_start").string(whoisDate(kReferenceUnix));
    w.endObject();
  }
  w.endArray().endObject();
  return Reply::json(200, std::move(out));
}

namespace {

// Splits the processed inputs into two lists that do not overlap, chosen by failedList. While the
// job runs, both hold just what is finished so far.
Reply emailResults(const Call& c, bool failedList) {
  bool bad = false;
  const auto id = c.integer("id", &bad);
  if (bad || !id) return c.invalid("id is required");
  if (auto f = c.text("format"); f && !core::equalsIgnoreCaseAscii(*f, "json")) {
    return c.invalid("format must be json");
  }
  auto found = findJob(c, "email", std::to_string(*id));
  if (auto* r = std::get_if<Reply>(&found)) return std::move(*r);
  const JobStore::Job& job = *std::get<JobStore::JobPtr>(found);
  const std::size_t processed = c.jobs.processed(job);
  std::string out;
  JsonWriter w(out);
  w.beginObject().key("response").beginArray();
  for (std::size_t i = 0; i < processed; ++i) {
    const std::string& e = job.inputs[i];
    const bool failed = hasWord(e, "verify-failed");
    // Keeps an address when its failure state equals the wanted one: with failedList false, those
    // carrying "verify-failed" are passed over.
    if (failed != failedList) continue;
    w.beginObject();
    w.key("emailAddress").string(e);
    if (failed) {
      w.key("error").string("SMTP server did not answer in time");
    } else {
      w.key("result").string(emailVerdict(e));
      writeEmailChecks(w, e, EmailChecks{});
    }
    w.endObject();
  }
  w.endArray().endObject();
  return Reply::json(200, std::move(out));
}

}  // namespace

Reply genBulkEmailCompleted(const Call& c) { return emailResults(c, false); }
Reply genBulkEmailFailed(const Call& c) { return emailResults(c, true); }

}  // namespace velloran::sim
