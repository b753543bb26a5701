/*
 * Creates, follows and reads the upstream's own bulk jobs for WHOIS and e-mail verification. A
 * creating tool submits the list, polls for a bounded time and answers with rows, or with a job ID
 * when the job is unfinished, too large for one answer or failing to read. The status and results
 * tools decode that ID under the caller's key and ask the upstream again. JobTasks offers the same
 * jobs as MCP tasks, reading their state through the same helpers. Its lists of started and
 * cancelled tasks are guarded by mu_, which is released before upstream or store calls.
 */
#include "tools/bulk/native_job_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "args/bind.hpp"
#include "args/errors.hpp"
#include "args/validation.hpp"
#include "callctx/values.hpp"
#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/text_format.hpp"
#include "store/shared.hpp"
#include "store/stores.hpp"
#include "tools/bulk/bulk_tool.hpp"
#include "tools/bulk/jobid.hpp"
#include "tools/bulk/mapping.hpp"
#include "tools/bulk/page.hpp"
#include "tools/bulk/poll.hpp"
#include "tools/bulk/progress.hpp"
#include "tools/lookup/lookup_tool.hpp"
#include "upstream/errors.hpp"
#include "upstream/whois_client.hpp"

namespace velloran::tools {

namespace json = boost::json;
using bulk::integerMember;

namespace {

// Also the source of kMaxRow. The tool texts spell the number out by hand, so a change here must
// be carried into them.
constexpr std::size_t kNativeCap = 10000;

// ---- arguments and definitions ----

struct DomainsArgs {
  std::vector<std::string> domains;
};
constexpr auto kDomainsArgs = args::argTable(args::arg(
    "domains", &DomainsArgs::domains,
    args::Array{.description = "Domain names to look up (1 credit per domain, max 10000 per call).", .required = true}));

// Neither read-only nor idempotent, since each call creates a new job that costs credits. The
// literal is split after \xA5 because a hex escape takes in as many hex digits as follow, and
// would swallow the "2". The 20s in the text is not tied to timing_.waitBudget, which does the
// actual bounding.
constexpr ToolText kWhoisText{
    .name = "bulk_whois",
    .title = "Bulk WHOIS",
    .description =
        "Run WHOIS lookups for up to 10,000 domains in a single call. Native bulk via Velloran's Bulk Registry "
        "Lookup API; 1 credit per domain. Returns inline if it completes within 20s and its rows fit in one "
        "answer, otherwise returns a `job_id` to poll via `bulk_job_status` / `bulk_job_results`. Use this whenever "
        "you have \xE2\x89\xA5" "2 domains to look up \xE2\x80\x94 looping `whois` is strictly worse on "
        "rate-limit budget. Do NOT use this for live polling of an in-flight job (use `bulk_job_status` for status, "
        "`bulk_job_results` to fetch completed rows).",
    .params = args::schemaOf<kDomainsArgs>,
    .readOnly = false,
    .idempotent = false,
};

struct EmailsArgs {
  std::vector<std::string> emails;
};
constexpr auto kEmailsArgs = args::argTable(args::arg(
    "emails", &EmailsArgs::emails,
    args::Array{.description = "Email addresses to verify (1 credit per email, max 10000 per call).",
                .required = true}));

// Split after \xA5 for the same reason as in kWhoisText; joining the two literals would change the
// character.
constexpr ToolText kEmailText{
    .name = "bulk_email_verification",
    .title = "Bulk Email Verification",
    .description =
        "Run email verification for up to 10,000 addresses in a single call. Native bulk via Velloran's Bulk "
        "Mailbox Check API; 1 credit per email. Returns inline if it completes within 20s and its rows fit in one "
        "answer, otherwise returns a `job_id` to poll via `bulk_job_status` / `bulk_job_results`. Use this for "
        "lead-list hygiene at any scale \xE2\x89\xA5" "2 emails. Do NOT use this for live polling of an in-flight "
        "job (use `bulk_job_status` for status, `bulk_job_results` to fetch completed rows) or for a single email "
        "(use `email_verification`).",
    .params = args::schemaOf<kEmailsArgs>,
    .readOnly = false,
    .idempotent = false,
};

// job_id, as both job tools take it.
constexpr args::String kJobIdText{.description = "Opaque job identifier returned by a bulk_* tool when status=running.",
                                  .required = true};

struct JobArgs {
  std::string jobId;
};
constexpr auto kJobArgs = args::argTable(args::arg("job_id", &JobArgs::jobId, kJobIdText));

constexpr ToolText kStatusText{
    .name = "bulk_job_status",
    .title = "Bulk Job Status",
    .description =
        "Check progress of an in-flight bulk job created by `bulk_whois` or `bulk_email_verification`. Returns "
        "`running` or `completed` plus progress counters. Use this when a bulk call returned a `job_id` instead of "
        "inline results \xE2\x80\x94 poll until completed, then call `bulk_job_results`. Do NOT use this for "
        "emulated bulk tools (`bulk_dns_lookup`, `bulk_subdomain_lookup`, `bulk_ip_geolocation`); they always "
        "return inline.",
    .params = args::schemaOf<kJobArgs>,
};

// The most rows one bulk_job_results call asks for, and the highest row
// it starts at: a job holds at most kNativeCap entries.
constexpr long long kMaxRow = static_cast<long long>(kNativeCap);

// The two numbers are optional so that Handle() can tell a missing one apart and fill in its
// default: 1 for start, kMaxRow for count.
struct ResultsArgs {
  std::string jobId;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> count;
};
// The bounds given here describe the arguments in the schema; Handle() checks the same range with
// ValidateIntRange, so both places must change together.
constexpr auto kResultsArgs = args::argTable(
    args::arg("job_id", &ResultsArgs::jobId, kJobIdText),
    args::arg("start", &ResultsArgs::start,
              args::Number{.description = "Row to start from, counting from 1 (default 1). To continue, pass the "
                                          "`next_start` of the previous answer unchanged.",
                           .minimum = 1,
                           .maximum = kMaxRow}),
    args::arg("count", &ResultsArgs::count,
              args::Number{.description = "Most rows to return, 1-10000 (default: every remaining row that fits in "
                                          "one answer).",
                           .minimum = 1,
                           .maximum = kMaxRow}));

// The order may differ because the original input list is not kept: rows follow the upstream's
// lists instead.
constexpr ToolText kResultsText{
    .name = "bulk_job_results",
    .title = "Bulk Job Results",
    .description =
        "Fetch full per-input results for a completed native bulk job (created by `bulk_whois` or "
        "`bulk_email_verification`). If the job is still in flight, returns `status=running` with progress; the "
        "caller should retry. Per-input order may differ from the original input order. Returns the rows from "
        "`start` (default 1), at most `count` of them and as many as fit in one answer; `total`, `succeeded` and "
        "`failed` count the rows of this answer. While rows remain, the answer carries `next_start`: call again "
        "with the same `job_id` and `start` set to that value, until an answer has no `next_start`. Do NOT use "
        "this for emulated bulk tools (`bulk_dns_lookup`, `bulk_subdomain_lookup`, `bulk_ip_geolocation`); they "
        "always return inline.",
    .params = args::schemaOf<kResultsArgs>,
};

// checkJobList(): the list of a job-creating call is neither empty nor over
// the cap. Entries are passed on as given: no trimming, checks or
// de-duplication.
core::Error checkJobList(std::string_view field, const std::vector<std::string>& list) {
  // Runs before the create call, so a refused list starts no job. Exactly 10000 entries pass and
  // 10001 do not. The empty Error returned at the end tests as false, which the callers read as no
  // error.
  if (list.empty()) return bulk::emptyList(field);
  if (list.size() > kNativeCap) {
    return args::refusal(
        fmt::format("validation failed: {} array exceeds cap of {} (got {})", field, kNativeCap, list.size()));
  }
  return {};
}

// ---- reading the upstream's job answers ----

// whoisReading(): a bulk WHOIS records answer as a poll reading; without
// `recordsLeft` the job counts as finished.
bulk::PollStatus whoisReading(const json::object& records) {
  // With 100 records of which 40 are left this gives pending 40, processed 60, total 100. A
  // missing counter reads as 0.
  return {.pending = integerMember(records, "recordsLeft"),
          .processed = integerMember(records, "recordsProcessed"),
          .total = integerMember(records, "totalRecords")};
}

// EmailReading: the first entry of a bulk e-mail status answer; all zero
// when the list is missing or empty or its first entry is not an object.
struct EmailReading {
  bool ready = false;
  std::int64_t total = 0;
  std::int64_t processed = 0;
};

// Looking at the first entry is enough because the queries in this code ask for a single job ID.
// `ready` has to be a number: a JSON true reads as 0 and leaves the job not ready.
EmailReading emailReading(const json::object& status) {
  const json::value* list = status.if_contains("response");
  if (!list || !list->is_array() || list->get_array().empty()) return {};
  const json::object* first = list->get_array().front().if_object();
  if (!first) return {};
  return {.ready = integerMember(*first, "ready") == 1,
          .total = integerMember(*first, "total_emails"),
          .processed = integerMember(*first, "processed_emails")};
}

// emailPoll(): a status reading as a poll reading: a job not ready is
// pending, even when it reports every address processed.
bulk::PollStatus emailPoll(const EmailReading& e) {
  // Of 50 addresses with 30 processed, 20 are pending. With 50 of 50 processed but not ready the
  // difference is 0, which would read as finished, so 1 is used. An unreadable status, all zeros,
  // also gives 1 and thus keeps the wait going.
  if (e.ready) return {.pending = 0, .processed = e.processed, .total = e.total};
  const std::int64_t pending = e.total - e.processed;
  return {.pending = pending > 0 ? pending : 1, .processed = e.processed, .total = e.total};
}

// waitForJob(): the bounded wait of a creating call, each poll's count of
// processed entries reported as progress of the `inputs` entries.
core::Result<bulk::WaitResult> waitForJob(const core::Context& ctx, const mcp::CallToolRequest& req,
                                          const NativeJobTiming& timing, std::size_t inputs,
                                          const bulk::PollFunc& poll) {
  // Progress is measured against the caller's input count and not s.total, so the total shown
  // stays the same from poll to poll, even when the upstream reports none.
  bulk::ProgressThrottle progress(req.progress);
  const auto total = static_cast<std::int64_t>(inputs);
  return bulk::WaitForNativeBulkErr(ctx, poll, timing.waitBudget, timing.pollCadence,
                                    [&](const bulk::PollStatus& s) {
                                      progress.report(s.processed, total,
                                                      fmt::format("{} of {} processed", s.processed, total));
                                    });
}

// EmailLists: the "completed" and "failed" answers of a finished e-mail job.
struct EmailLists {
  json::object completed;
  json::object failed;
};

// Both lists are needed: without the failed one, refused addresses would be mapped as
// "INCOMPLETE". An error in either read therefore fails the whole fetch.
core::Result<EmailLists> fetchEmailLists(const core::Context& ctx, upstream::WhoisClient& client,
                                         std::string_view key, std::int64_t job) {
  auto done = client.GetBulkEmailVerificationCompleted(ctx, key, {.ID = job});
  if (!done) return done.error();
  auto refused = client.GetBulkEmailVerificationFailed(ctx, key, {.ID = job});
  if (!refused) return refused.error();
  return EmailLists{.completed = std::move(*done), .failed = std::move(*refused)};
}

// handOver(): the running envelope of a job that this call leaves to
// bulk_job_status and bulk_job_results.
core::Result<mcp::CallToolResult> handOver(std::string_view branding, std::string jobId, std::size_t inputs) {
  return bulk::WriteBulkResponse(branding, bulk::handedOver(std::move(jobId), static_cast<std::int64_t>(inputs)));
}

// inlineOrHandedOver(): a finished job's rows when they fit in one answer;
// otherwise the job is handed over as if it were still running, and
// bulk_job_results serves its rows page by page.
core::Result<mcp::CallToolResult> inlineOrHandedOver(std::string_view branding, std::vector<bulk::BulkRowResult> rows,
                                                     std::string jobId, std::size_t inputs, std::size_t limit) {
  // The only sure way to know the size is to write the answer first. When it is over the limit, or
  // could not be written, it is dropped together with the moved rows; bulk_job_results fetches
  // them from the upstream again.
  auto answer = bulk::WriteBulkResponse(branding, bulk::completed(std::move(rows)));
  if (answer && bulk::fitsResultLimit(*answer, limit)) return answer;
  return handOver(branding, std::move(jobId), inputs);
}

// jobFailed(): the error envelope of a creating call whose job exists: the
// upstream error with the job ID beside it, and a word that the job goes on.
core::Result<mcp::CallToolResult> jobFailed(std::string_view branding, std::string jobId, const core::Error& err) {
  // The classification is dereferenced without a test, so `err` must be a real error; callers pass
  // the one of a failed result.
  bulk::BulkRowError e = *bulk::ClassifyUpstreamError(err);
  e.Message += " (the job was created and goes on upstream: follow it with bulk_job_status and this job_id)";
  return bulk::WriteBulkResponse(branding, bulk::jobFailure(std::move(jobId), std::move(e)));
}

// pageOf(): the entries of `list` from number `start` (counted from 1), at
// most `count` of them.
std::vector<std::string> pageOf(std::vector<std::string> list, std::int64_t start, std::int64_t count) {
  // Needs start and count of at least 1. Of 5 entries, start 2 and count 3 give begin 1 and end 4,
  // hence entries 2 to 4. With start 9, begin and end are both 5 and the page is empty. The tail
  // is erased first so that `begin` still fits what is left.
  const auto size = static_cast<std::int64_t>(list.size());
  const std::int64_t begin = std::min(start - 1, size);
  const std::int64_t end = std::min(size, begin + count);
  list.erase(list.begin() + end, list.end());
  list.erase(list.begin(), list.begin() + begin);
  return list;
}

// recordDomains(): the non-empty `domainName` of each record of a bulk
// WHOIS records answer, in record order.
std::vector<std::string> recordDomains(const json::object& records) {
  // Repeated names are kept; MapWhoisRecords() then gives each repetition a copy of the first row.
  // The names skipped are the ones RecordIndex would skip too.
  std::vector<std::string> domains;
  if (const json::value* list = records.if_contains("whoisRecords"); list && list->is_array()) {
    for (const json::value& r : list->get_array()) {
      const json::value* name = r.is_object() ? r.get_object().if_contains("domainName") : nullptr;
      if (name && name->is_string() && !name->get_string().empty()) domains.emplace_back(name->get_string());
    }
  }
  return domains;
}

// parseJobNumber(): an e-mail job's request ID as its number; the error
// reads `parsing "x": invalid syntax` or `... value out of range`.
core::Result<std::int64_t> parseJobNumber(const std::string& text) {
  // The sign is taken off by hand because from_chars accepts none for an unsigned number. A lone
  // "-" leaves no digits and is invalid syntax. The digit check comes first, so the conversion
  // below can fail only on range.
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return core::Error::New("parsing " + core::quote(text) + ": invalid syntax");
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative range reaches one further: 9223372036854775808 is accepted with a minus sign and
  // out of range without.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (ec != std::errc() || magnitude > limit) {
    return core::Error::New("parsing " + core::quote(text) + ": value out of range");
  }
  // Negating in unsigned arithmetic is well defined for the lowest value too, whereas negating it
  // as a signed number would overflow.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// OpenJob: a job_id checked against the caller's key.
struct OpenJob {
  // emailJob is filled in for the e-mail prefix alone and stays 0 for a WHOIS job, so check
  // ref.prefix before using it.
  bulk::JobRef ref;
  std::int64_t emailJob = 0;  // the e-mail job's number
  std::string key;            // the caller's API key
};

core::Error jobIdRequired() {
  return args::refusal("validation failed: job_id required");
}

// openJob(): what bulk_job_status and bulk_job_results do with the bound
// job_id first: require it, decode it for the caller's key
// ("TENANT_MISMATCH" when it fails) and read an e-mail job's number
// ("INVALID_INPUT"). Holds the answer instead when one of these fails.
std::variant<OpenJob, core::Result<mcp::CallToolResult>> openJob(const core::Context& ctx, const std::string& jobId,
                                                                std::string_view branding) {
  // A missing job_id is answered with a refusal error, while an ID that cannot be used is answered
  // with a regular bulk envelope carrying a code. Callers pass either on unchanged.
  if (jobId.empty()) return jobIdRequired();

  // The key that checks the tag is kept in the job, so the upstream is later asked with the very
  // same key.
  OpenJob job{.key = callctx::TokenFromContext(ctx)};
  auto ref = bulk::DecodeJobID(jobId, job.key);
  if (!ref) return bulk::WriteBulkResponse(branding, bulk::failure("TENANT_MISMATCH", ref.error().text()));
  job.ref = std::move(*ref);
  // Only e-mail jobs have numeric IDs; a WHOIS request ID stays text and is passed on as it was
  // decoded.
  if (job.ref.prefix == bulk::kEmailVerificationPrefix) {
    auto number = parseJobNumber(job.ref.requestId);
    if (!number) {
      return bulk::WriteBulkResponse(
          branding,
          bulk::failure("INVALID_INPUT", "email_verification job_id requestID is not an integer: " + number.error().text()));
    }
    job.emailJob = *number;
  }
  return job;
}

// withTasks(): a creating tool's definition, declaring that it runs as a
// task when the client takes one.
mcp::ToolDefinition withTasks(mcp::ToolDefinition def, bool tasks) {
  // Without a task service the definition stays as it is, so clients are not offered an execution
  // mode that Handle() would not honour.
  if (tasks) def.execution = json::object{{"taskSupport", "optional"}};
  return def;
}

}  // namespace

// ---- bulk_whois ----

BulkWhoisTool::BulkWhoisTool(upstream::WhoisClient& client, std::string branding, NativeJobTiming timing,
                             std::size_t resultLimit, std::shared_ptr<JobTasks> tasks)
    : BulkToolBase(client, std::move(branding), withTasks(lookupDefinition(kWhoisText), tasks != nullptr)),
      timing_(timing),
      resultLimit_(resultLimit),
      tasks_(std::move(tasks)) {}

// Errors up to the create call leave no job behind and carry no ID. After it, the job ID must
// reach the caller unless the rows do, so each later failure goes through jobFailed().
core::Result<mcp::CallToolResult> BulkWhoisTool::Handle(const core::Context& ctx, const mcp::CallToolRequest& req) {
  auto args = args::bindArgs<DomainsArgs>(req.arguments, kDomainsArgs);
  if (!args) return bulk::bindFailure(args.error());
  const std::vector<std::string>& domains = args->domains;
  if (core::Error err = checkJobList("domains", domains)) return err;

  const std::string key = callctx::TokenFromContext(ctx);
  auto created = client_.CreateBulkWhois(ctx, key, {.Domains = domains});
  if (!created) return bulk::failed(branding_, created.error());
  const json::value* id = created->if_contains("requestId");
  // Without a request ID neither a job ID nor a task ID can be formed, so there is nothing to poll
  // or hand over.
  if (!id || !id->is_string() || id->get_string().empty()) {
    return bulk::WriteBulkResponse(branding_, bulk::failure("UPSTREAM_ERROR", "missing requestId in upstream response"));
  }
  const std::string requestId(id->get_string());
  // A task returns at once, without polling here. When the tool has no task service, a request
  // marked as a task falls through to the ordinary bounded wait.
  if (req.asTask && tasks_) {
    return mcp::CallToolResult::started(
        tasks_->started(ctx, bulk::kWhoisPrefix, requestId, static_cast<std::int64_t>(domains.size())));
  }
  // The job is paid for from here on: every answer below carries its rows
  // or its ID.
  std::string jobId = bulk::EncodeJobID(bulk::kWhoisPrefix, requestId, key);
  // Kept from the creation answer, because it is what lets MapWhoisRecords() say "INVALID_INPUT".
  // bulk_job_results passes no such list, so there these domains can only be "INCOMPLETE".
  const std::vector<std::string> invalid = bulk::stringElements(*created, "invalidDomains");

  // Holds the newest poll's whole answer. Each poll asks for as many records as there are domains,
  // so once the job is done the rows come from here and no further fetch is needed.
  json::object latest;
  const upstream::GetBulkWhoisRecordsParams params{
      .RequestID = requestId, .MaxRecords = static_cast<std::int64_t>(domains.size()), .StartIndex = 1};
  auto waited = waitForJob(ctx, req, timing_, domains.size(), [&](const core::Context& pollCtx) -> core::Result<bulk::PollStatus> {
    auto records = client_.GetBulkWhoisRecords(pollCtx, key, params);
    if (!records) return core::Wrap("get bulk whois records", records.error());
    latest = std::move(*records);
    return whoisReading(latest);
  });
  // The three outcomes are failed, out of time and done. Each returns, so jobId is moved once on
  // whichever path is taken.
  if (!waited) return jobFailed(branding_, std::move(jobId), waited.error());
  if (!waited->done) return handOver(branding_, std::move(jobId), domains.size());
  return inlineOrHandedOver(branding_, bulk::MapWhoisRecords(domains, std::move(latest), invalid), std::move(jobId),
                            domains.size(), resultLimit_);
}

// ---- bulk_email_verification ----

BulkEmailVerificationTool::BulkEmailVerificationTool(upstream::WhoisClient& client, std::string branding,
                                                     NativeJobTiming timing, std::size_t resultLimit,
                                                     std::shared_ptr<JobTasks> tasks)
    : BulkToolBase(client, std::move(branding), withTasks(lookupDefinition(kEmailText), tasks != nullptr)),
      timing_(timing),
      resultLimit_(resultLimit),
      tasks_(std::move(tasks)) {}

// Follows the same course as the WHOIS tool, with two differences: the job is known by a number,
// and its polls return counters without rows, so finished rows need a separate fetch.
core::Result<mcp::CallToolResult> BulkEmailVerificationTool::Handle(const core::Context& ctx,
                                                                    const mcp::CallToolRequest& req) {
  auto args = args::bindArgs<EmailsArgs>(req.arguments, kEmailsArgs);
  if (!args) return bulk::bindFailure(args.error());
  const std::vector<std::string>& emails = args->emails;
  if (core::Error err = checkJobList("emails", emails)) return err;

  const std::string key = callctx::TokenFromContext(ctx);
  auto created = client_.CreateBulkEmailVerification(ctx, key, {.Emails = emails});
  if (!created) return bulk::failed(branding_, created.error());
  const json::value* response = created->if_contains("response");
  // The ID is nested as response.id, and `id` is non-null only if `response` is an object. That is
  // what allows the unchecked get_object() further down.
  const json::value* id = response && response->is_object() ? response->get_object().if_contains("id") : nullptr;
  if (!id || !id->is_number()) {
    return bulk::WriteBulkResponse(branding_,
                                   bulk::failure("UPSTREAM_ERROR", "missing response.id in upstream create response"));
  }
  // The number is written in decimal into the job ID or task ID, and parseJobNumber() reads it
  // back when the job is followed up.
  const std::int64_t job = integerMember(response->get_object(), "id");
  if (req.asTask && tasks_) {
    return mcp::CallToolResult::started(tasks_->started(ctx, bulk::kEmailVerificationPrefix, std::to_string(job),
                                                        static_cast<std::int64_t>(emails.size())));
  }
  // The job is paid for from here on: every answer below carries its rows
  // or its ID.
  std::string jobId = bulk::EncodeJobID(bulk::kEmailVerificationPrefix, std::to_string(job), key);

  const upstream::GetBulkEmailVerificationStatusParams params{.IDs = std::vector<std::int64_t>{job}};
  auto waited = waitForJob(ctx, req, timing_, emails.size(), [&](const core::Context& pollCtx) -> core::Result<bulk::PollStatus> {
    auto status = client_.GetBulkEmailVerificationStatus(pollCtx, key, params);
    if (!status) return core::Wrap("get bulk email verification status", status.error());
    return emailPoll(emailReading(*status));
  });
  if (!waited) return jobFailed(branding_, std::move(jobId), waited.error());
  if (!waited->done) return handOver(branding_, std::move(jobId), emails.size());
  // The job is finished but its rows are not here yet. If this fetch fails, the answer still
  // carries the job ID, so bulk_job_results can try again without a new job.
  auto lists = fetchEmailLists(ctx, client_, key, job);
  if (!lists) return jobFailed(branding_, std::move(jobId), lists.error());
  auto rows = bulk::MapEmailResults(emails, std::move(lists->completed), std::move(lists->failed));
  return inlineOrHandedOver(branding_, std::move(rows), std::move(jobId), emails.size(), resultLimit_);
}

// ---- bulk_job_status ----

BulkJobStatusTool::BulkJobStatusTool(upstream::WhoisClient& client, std::string branding)
    : BulkToolBase(client, std::move(branding), lookupDefinition(kStatusText)) {}

// Makes one upstream call and does not wait; the caller does the repeating.
core::Result<mcp::CallToolResult> BulkJobStatusTool::Handle(const core::Context& ctx,
                                                            const mcp::CallToolRequest& req) {
  auto args = args::bindArgs<JobArgs>(req.arguments, kJobArgs);
  if (!args) return bulk::bindFailure(args.error());
  auto opened = openJob(ctx, args->jobId, branding_);
  // openJob() has already written the answer for an ID it could not use, so it is returned as it
  // stands.
  if (auto* answered = std::get_if<core::Result<mcp::CallToolResult>>(&opened)) return std::move(*answered);
  const OpenJob& job = std::get<OpenJob>(opened);

  if (job.ref.prefix == bulk::kWhoisPrefix) {
    // A cheap probe: one record at most.
    auto records = client_.GetBulkWhoisRecords(ctx, job.key, {.RequestID = job.ref.requestId, .MaxRecords = 1, .StartIndex = 1});
    if (!records) return bulk::failed(branding_, records.error());
    const bulk::PollStatus s = whoisReading(*records);
    // bulk::progress() takes the total before the processed count, the reverse of
    // processedMessage(). Both are plain integers, so a swap would compile unnoticed.
    return bulk::WriteBulkResponse(
        branding_, bulk::progress(s.pending != 0 ? bulk::Status::Running : bulk::Status::Completed, s.total, s.processed));
  }
  auto status = client_.GetBulkEmailVerificationStatus(ctx, job.key, {.IDs = std::vector<std::int64_t>{job.emailJob}});
  if (!status) return bulk::failed(branding_, status.error());
  // Readiness decides the status here, not the counters: 50 of 50 processed without `ready` is
  // still Running.
  const EmailReading e = emailReading(*status);
  return bulk::WriteBulkResponse(
      branding_, bulk::progress(e.ready ? bulk::Status::Completed : bulk::Status::Running, e.total, e.processed));
}

// ---- bulk_job_results ----

BulkJobResultsTool::BulkJobResultsTool(upstream::WhoisClient& client, std::string branding, std::size_t resultLimit)
    : BulkToolBase(client, std::move(branding), lookupDefinition(kResultsText)), resultLimit_(resultLimit) {}

// Serves one page per call and keeps nothing between calls: job state and rows are read anew, and
// `start` alone says where to go on.
core::Result<mcp::CallToolResult> BulkJobResultsTool::Handle(const core::Context& ctx,
                                                             const mcp::CallToolRequest& req) {
  auto args = args::bindArgs<ResultsArgs>(req.arguments, kResultsArgs);
  if (!args) return bulk::bindFailure(args.error());
  // openJob() makes this check too, but doing it here first means that a call with no job_id and a
  // bad start is told about the job_id.
  if (args->jobId.empty()) return jobIdRequired();
  for (const auto& [field, value] : {std::pair{"start", args->start}, std::pair{"count", args->count}}) {
    if (core::Error err = args::ValidateIntRange(field, value, 1, kMaxRow)) return core::Wrap("validation failed", err);
  }
  const std::int64_t start = args->start.value_or(1);
  // The largest count stands for "all that remain"; WriteRowsPage() is given the size limit and
  // cuts the page to it.
  const std::int64_t count = args->count.value_or(kMaxRow);
  auto opened = openJob(ctx, args->jobId, branding_);
  if (auto* answered = std::get_if<core::Result<mcp::CallToolResult>>(&opened)) return std::move(*answered);
  // A reference into `opened`, which must therefore stay alive and unmoved for the rest of the
  // call.
  const OpenJob& job = std::get<OpenJob>(opened);

  if (job.ref.prefix == bulk::kWhoisPrefix) {
    // The upstream does the paging for WHOIS: start 201 and count 100 ask for records 201 to 300.
    auto records = client_.GetBulkWhoisRecords(
        ctx, job.key, {.RequestID = job.ref.requestId, .MaxRecords = count, .StartIndex = start});
    if (!records) return bulk::failed(branding_, records.error());
    const bulk::PollStatus s = whoisReading(*records);
    if (s.pending > 0) return bulk::WriteBulkResponse(branding_, bulk::progress(bulk::Status::Running, s.total, s.processed));

    // The caller's list is not known here: this page's part of the
    // upstream's list of the job's domains, else the domains of the records
    // it returned.
    std::vector<std::string> domains = bulk::stringElements(*records, "domainList");
    std::int64_t jobRows = 0;
    if (!domains.empty()) {
      // Counted before the list is cut to the page. With 250 domains, start 201 and count 100,
      // jobRows is 250 and the page holds the last 50.
      jobRows = static_cast<std::int64_t>(domains.size());
      domains = pageOf(std::move(domains), start, count);
    } else {
      domains = recordDomains(*records);
      // The upstream's total may be missing, so it is raised to at least the last row seen: with
      // total 0, start 201 and 30 records it becomes 230.
      jobRows = std::max(s.total, start - 1 + static_cast<std::int64_t>(domains.size()));
    }
    // The domains were copied out of the answer above, so the answer itself can now be given away
    // whole.
    auto rows = bulk::MapWhoisRecords(domains, std::move(*records), {});
    // A job holds at most kMaxRow entries, whatever the upstream claims, so
    // every next_start is one that `start` accepts.
    jobRows = std::min<std::int64_t>(jobRows, kMaxRow);
    return bulk::WriteRowsPage(branding_, std::move(rows), start, jobRows, resultLimit_);
  }

  auto status = client_.GetBulkEmailVerificationStatus(ctx, job.key, {.IDs = std::vector<std::int64_t>{job.emailJob}});
  if (!status) return bulk::failed(branding_, status.error());
  const EmailReading e = emailReading(*status);
  // The lists are fetched only for a ready job; until then the caller gets the counters and tries
  // again.
  if (!e.ready) return bulk::WriteBulkResponse(branding_, bulk::progress(bulk::Status::Running, e.total, e.processed));
  auto lists = fetchEmailLists(ctx, client_, job.key, job.emailJob);
  if (!lists) return bulk::failed(branding_, lists.error());
  // Every address the two lists name gets one row, completed ones first.
  std::vector<std::string> emails = bulk::EmailsFromCompletedFailed(lists->completed, lists->failed);
  // Taken before pageOf() shortens the list; afterwards the size would be that of the page, and
  // the end of the job could not be told.
  const auto jobRows = std::min<std::int64_t>(static_cast<std::int64_t>(emails.size()), kMaxRow);
  emails = pageOf(std::move(emails), start, count);
  // Both lists are fetched whole for each page, but rows are made only for the addresses left in
  // `emails`.
  auto rows = bulk::MapEmailResults(emails, std::move(lists->completed), std::move(lists->failed));
  return bulk::WriteRowsPage(branding_, std::move(rows), start, jobRows, resultLimit_);
}

// ---- tasks ----

namespace {

// The longest task ID read: a request ID of a few dozen bytes, base64, a
// tag and a time take well under this.
constexpr std::size_t kMaxTaskIdBytes = 512;

// The tool whose answer is a completed task's result.
constexpr std::string_view kResultTool = "bulk_job_results";

// Shared by cancel() and get(), so the cancelling answer and later readings say the same.
constexpr std::string_view kCancelledMessage =
    "cancelled; the upstream job cannot be stopped: it runs to its end and bulk_job_results still reads it";

// get() turns this number back into a time. Anything finer than a millisecond is lost, so a later
// createdAt can be slightly earlier than the one started() returned.
std::int64_t unixMs(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string processedMessage(std::int64_t processed, std::int64_t total) {
  return fmt::format("{} of {} processed", processed, total);
}

core::Error unknownTask(std::string why) { return core::Error::Of(mcp::UnknownTask{std::move(why)}); }

// readFailure(): a failed read of a task's job. A job the upstream does not
// know (any more) is an unknown task; anything else a failure to read it.
core::Error readFailure(const core::Error& err) {
  // A 404 may arrive as either of two error types, so both are tested. The distinction matters to
  // list(), which drops unknown tasks but still shows those whose read failed for another reason.
  const auto* status = core::as<upstream::UpstreamStatusError>(err);
  const auto* bare = core::as<upstream::HTTPStatusError>(err);
  if ((status && status->StatusCode == 404) || (bare && bare->StatusCode == 404))
    return unknownTask("the upstream knows no such job (it may have expired)");
  return core::Wrap("reading the task's job", err);
}

// Hashing gives a key of fixed length whatever the task ID's size, and keeps the ID itself out of
// the store.
std::string cancelKey(std::string_view taskId) { return store::key("taskcancel", core::sha256Hex(taskId)); }

// An offset of 50 is encoded as the text "tasks:50"; the prefix lets decodeListCursor() turn away
// text that is not such a cursor.
std::string encodeListCursor(std::size_t offset) {
  return core::base64Encode("tasks:" + std::to_string(offset), core::Base64::RawUrl);
}

std::optional<std::size_t> decodeListCursor(std::string_view cursor) {
  auto raw = core::base64Decode(cursor, core::Base64::RawUrl);
  // Sixteen bytes leave ten for the digits after the six of the prefix. Once the prefix has
  // matched, the text is at least six bytes long and the pointer arithmetic below stays inside it.
  if (!raw || raw->size() > 16 || raw->substr(0, 6) != "tasks:") return std::nullopt;
  std::size_t offset = 0;
  const char* begin = raw->data() + 6;
  const char* end = raw->data() + raw->size();
  const auto [stop, ec] = std::from_chars(begin, end, offset);
  // All remaining bytes must be digits: "tasks:12x" stops early and "tasks:" has none, so both are
  // refused.
  if (ec != std::errc() || stop != end || begin == end) return std::nullopt;
  return offset;
}

}  // namespace

// clock_ is chosen from options_, and members are initialised in the order the class declares
// them, so options_ has to stay declared before clock_.
JobTasks::JobTasks(std::shared_ptr<upstream::WhoisClient> client, Options options)
    : client_(std::move(client)), options_(std::move(options)), clock_(options_.clock ? *options_.clock : core::systemClock()) {}

// Makes no upstream call; the job must already exist. The ID carries all that get() needs, so the
// bookkeeping below serves list() alone.
mcp::Task JobTasks::started(const core::Context& ctx, std::string_view prefix, std::string_view requestId,
                            std::int64_t total) {
  const std::string key = callctx::TokenFromContext(ctx);
  const core::WallTime now = clock_.now();
  mcp::Task task{.taskId = bulk::EncodeTaskID(prefix, requestId, key, unixMs(now)),
                 .status = mcp::TaskStatus::Working,
                 .statusMessage = processedMessage(0, total),
                 .createdAt = now,
                 .lastUpdatedAt = now,
                 .ttlMs = std::nullopt,  // the upstream keeps its jobs; the server keeps nothing
                 .pollIntervalMs =
                     std::chrono::duration_cast<std::chrono::milliseconds>(options_.pollInterval).count()};

  // The map is keyed by a digest so that it does not hold API keys. Hashing is done before the
  // lock is taken, which keeps the locked part short.
  const std::string digest = core::sha256Hex(key);
  std::lock_guard lock(mu_);
  auto [it, fresh] = created_.try_emplace(digest);
  it->second.push_back(task.taskId);
  // Over the limit, the oldest ID drops out of the listing but can still be read with get().
  if (it->second.size() > kListPerKey) it->second.pop_front();
  if (fresh) {
    keyOrder_.push_back(digest);
    // Keys leave in the order they were first seen, not by last use, since keyOrder_ grows only
    // for a new key. An evicted key that starts another task begins with a new list.
    if (keyOrder_.size() > kListKeys) {
      created_.erase(keyOrder_.front());
      keyOrder_.pop_front();
    }
  }
  return task;
}

// Decodes the ID, then looks for a cancellation, then asks the upstream, so an ID that is refused
// costs no upstream call. cancel() and list() read tasks through here as well and depend on
// UnknownTask being told apart from a failed read.
core::Result<mcp::TaskService::Reading> JobTasks::get(const core::Context& ctx, std::string_view taskId) {
  // A task ID this server made is far shorter; a longer one is not echoed
  // into the answer or the log.
  if (taskId.size() > kMaxTaskIdBytes) return unknownTask("task ID longer than " + std::to_string(kMaxTaskIdBytes) + " bytes");
  const std::string key = callctx::TokenFromContext(ctx);
  auto ref = bulk::DecodeJobID(taskId, key);
  if (!ref) return unknownTask(ref.error().text());
  // A plain three-part job ID passes the tag check too, but has no creation time.
  if (!ref->createdMs) return unknownTask("a job_id is not a task ID; follow it with bulk_job_status");

  Reading reading;
  mcp::Task& task = reading.task;
  task.taskId = std::string(taskId);
  task.createdAt = core::WallTime(std::chrono::milliseconds(*ref->createdMs));
  task.lastUpdatedAt = clock_.now();
  task.pollIntervalMs = std::chrono::duration_cast<std::chrono::milliseconds>(options_.pollInterval).count();
  // Must come before the upstream is asked: the job itself runs on, so its real state would show a
  // cancelled task as working or completed.
  if (isCancelled(ctx, task.taskId)) {
    task.status = mcp::TaskStatus::Cancelled;
    task.statusMessage = kCancelledMessage;
    return reading;
  }

  bulk::PollStatus s;
  if (ref->prefix == bulk::kWhoisPrefix) {
    auto records = client_->GetBulkWhoisRecords(ctx, key, {.RequestID = ref->requestId, .MaxRecords = 1, .StartIndex = 1});
    if (!records) return readFailure(records.error());
    s = whoisReading(*records);
  } else {
    auto number = parseJobNumber(ref->requestId);
    // An ID whose number cannot be read will not become readable by retrying, so it is an unknown
    // task and not a read failure.
    if (!number) return unknownTask("email_verification job_id requestID is not an integer: " + number.error().text());
    auto status = client_->GetBulkEmailVerificationStatus(ctx, key, {.IDs = std::vector<std::int64_t>{*number}});
    if (!status) return readFailure(status.error());
    s = emailPoll(emailReading(*status));
  }
  task.statusMessage = processedMessage(s.processed, s.total);
  // For e-mail, emailPoll() gives at least 1 until the job is ready, so a task at 50 of 50
  // processed stays Working until then.
  if (s.pending != 0) {
    task.status = mcp::TaskStatus::Working;
    return reading;
  }
  task.status = mcp::TaskStatus::Completed;
  // The reading holds no rows, only the tool and arguments that produce them. The full task ID
  // serves as job_id because DecodeJobID() reads both forms.
  reading.resultTool = std::string(kResultTool);
  reading.resultArguments = json::object{{"job_id", task.taskId}};
  return reading;
}

// Reading first means that an unknown task or a failed read comes back as an error and marks
// nothing. A task already at its end is returned unchanged with false, so a completed one does not
// turn into a cancelled one.
core::Result<mcp::TaskService::Cancelled> JobTasks::cancel(const core::Context& ctx, std::string_view taskId) {
  auto reading = get(ctx, taskId);
  if (!reading) return reading.error();
  if (mcp::isTerminal(reading->task.status)) return Cancelled{std::move(reading->task), false};
  // Uses the ID in `reading`, so it must precede the move on the next line.
  markCancelled(ctx, reading->task.taskId);
  mcp::Task task = std::move(reading->task);
  task.status = mcp::TaskStatus::Cancelled;
  task.statusMessage = kCancelledMessage;
  return Cancelled{std::move(task), true};
}

// Lists what this object recorded in started() for the caller's key, so tasks started elsewhere
// are absent even though get() can read them.
core::Result<mcp::TaskPage> JobTasks::list(const core::Context& ctx, std::string_view cursor) {
  std::size_t offset = 0;
  if (!cursor.empty()) {
    auto decoded = decodeListCursor(cursor);
    if (!decoded) return core::Error::Of(mcp::InvalidCursor{});
    offset = *decoded;
  }
  const std::string key = callctx::TokenFromContext(ctx);
  std::vector<std::string> ids;  // newest first
  {
    // The IDs are copied so that the lock ends here: get() takes mu_ itself in isCancelled(), and
    // may then wait for the upstream.
    std::lock_guard lock(mu_);
    if (auto it = created_.find(core::sha256Hex(key)); it != created_.end()) ids.assign(it->second.rbegin(), it->second.rend());
  }
  // An offset equal to the size is allowed and gives an empty page. The check also keeps the sum
  // below from starting beyond the list.
  if (offset > ids.size()) return core::Error::Of(mcp::InvalidCursor{});

  mcp::TaskPage page;
  const std::size_t end = std::min(ids.size(), offset + kListPage);
  // Each entry can cost an upstream call, so kListPage bounds the calls per page as well as its
  // length.
  for (std::size_t i = offset; i < end; ++i) {
    auto reading = get(ctx, ids[i]);
    if (reading) {
      page.tasks.push_back(std::move(reading->task));
      continue;
    }
    // The page may thus hold fewer tasks than kListPage without being the last.
    if (core::as<mcp::UnknownTask>(reading.error())) continue;  // its job is gone upstream
    // Listed as it was last known, with why its state could not be read now.
    auto ref = bulk::DecodeJobID(ids[i], key);
    // get() has already decoded this ID before a read could fail, so the 0 is a mere fallback.
    const core::WallTime created = core::WallTime(std::chrono::milliseconds(ref && ref->createdMs ? *ref->createdMs : 0));
    page.tasks.push_back(mcp::Task{.taskId = ids[i],
                                   .status = mcp::TaskStatus::Working,
                                   .statusMessage = "its state could not be read now: " + reading.error().text(),
                                   .createdAt = created,
                                   .lastUpdatedAt = created,
                                   .ttlMs = std::nullopt,
                                   .pollIntervalMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         options_.pollInterval)
                                                         .count()});
  }
  // The cursor counts positions in `ids` and not tasks returned, so entries skipped above are not
  // read again on the next page.
  if (end < ids.size()) page.nextCursor = encodeListCursor(end);
  return page;
}

// Asks this process's own marks first and the shared store second, where a cancellation made by
// another process using that store can be found.
bool JobTasks::isCancelled(const core::Context& ctx, const std::string& taskId) {
  {
    std::lock_guard lock(mu_);
    if (auto it = cancelled_.find(taskId); it != cancelled_.end()) {
      // A mark counts until its time is reached; at that exact moment it has expired and is
      // removed.
      if (it->second > clock_.now()) return true;
      cancelled_.erase(it);
    }
  }
  if (!options_.shared) return false;
  // Sent after the lock is released, so a slow store does not hold up other users of mu_.
  auto r = options_.shared->client().command(ctx, {"EXISTS", cancelKey(taskId)});
  if (!r) {
    // A store error is reported and read as "not cancelled", so get() goes on to show the job's
    // upstream state and does not fail.
    options_.shared->fellBack(r.error());
    return false;
  }
  return r->integer > 0;
}

// Marks in memory first, then in the store, so the cancellation holds in this process even if the
// store cannot be reached.
void JobTasks::markCancelled(const core::Context& ctx, const std::string& taskId) {
  {
    std::lock_guard lock(mu_);
    // Makes room for the new mark by dropping the oldest ones. The test for an empty queue ends
    // the loop when there is nothing left to evict by.
    while (cancelled_.size() >= kMaxCancelled && !cancelOrder_.empty()) {
      cancelled_.erase(cancelOrder_.front());
      cancelOrder_.pop_front();
    }
    // `second` is true only for a new entry: marking an ID that is still present renews its time
    // without queuing it twice.
    if (cancelled_.insert_or_assign(taskId, clock_.now() + kCancelLifetime).second) cancelOrder_.push_back(taskId);
  }
  if (!options_.shared) return;
  // PX takes milliseconds, and the store then drops the key by itself after the same lifetime as
  // the mark in memory.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kCancelLifetime).count();
  auto r = options_.shared->client().command(ctx, {"SET", cancelKey(taskId), "1", "PX", std::to_string(ms)});
  if (!r) options_.shared->fellBack(r.error());
}

}  // namespace velloran::tools
