// The bulk envelope as written, the causes of error envelopes, and how an
// upstream failure becomes a row error; the job-ID format and its refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/context.hpp"
#include "tools/bulk/envelope.hpp"
#include "tools/bulk/jobid.hpp"
#include "upstream/errors.hpp"

namespace velloran::tools::bulk {
namespace {

namespace json = boost::json;

// Parses `data` into the row, so a case can write its payload as plain JSON text. "{}" gives an
// empty object rather than null, which is how the first envelope case shows that empty data is
// left out. Malformed text makes json::parse throw, so a bad fixture ends the test with an
// exception.
BulkRowResult okRow(std::string input, std::string_view data) {
  return BulkRowResult{.Input = std::move(input), .OK = true, .Data = json::parse(data)};
}

// Leaves OK and Data at their defaults; the expected texts with "ok":false rely on OK defaulting
// to false.
BulkRowResult failedRow(std::string input, BulkRowError e) {
  return BulkRowResult{.Input = std::move(input), .Error = std::move(e)};
}

// Compares the written text byte for byte rather than as parsed JSON, because key order, escaping
// and left-out members are the very things under test.
TEST(WriteBulkResponse, TheEnvelopeForms) {
  struct Case {
    std::string_view name;
    std::string_view branding;
    BulkResult envelope;
    // Empty means the text is not compared; those cases check only the cause.
    std::string_view wantText;
    std::string_view wantCause;  // empty: not an error result
  };
  // An empty branding gives the key "velloranapi_response", while "acme" gives "acme_response". A
  // row's Cause stays out of the text: the refused row sets "upstream_refused", yet its expected
  // error holds only code and message. An envelope error's Cause stays out of the text too and is
  // looked for in the result's meta. Where an error has no Cause of its own, it is derived from
  // the code, and codes not known to the writer end up as "internal".
  const Case cases[] = {
      {"completed rows in order; data keys sorted; no terminal when false; empty data left out",
       "",
       completed({okRow("b.com", R"({"z":1,"a":"<x>"})"),
                  failedRow("a.com", {.Code = "UPSTREAM_ERROR", .Message = "refused", .Cause = "upstream_refused"}),
                  okRow("c.com", "{}")}),
       R"({"velloranapi_response":{"status":"completed","total":3,"succeeded":2,"failed":1,"results":[)"
       R"({"input":"b.com","ok":true,"data":{"a":"\u003cx\u003e","z":1}},)"
       R"({"input":"a.com","ok":false,"error":{"code":"UPSTREAM_ERROR","message":"refused"}},)"
       R"({"input":"c.com","ok":true}]}})",
       ""},
      {"every row failed is still completed; terminal written when true",
       "acme",
       completed({failedRow("x", {.Code = "RATE_LIMITED", .Message = "m", .Terminal = true})}),
       R"({"acme_response":{"status":"completed","total":1,"succeeded":0,"failed":1,"results":[)"
       R"({"input":"x","ok":false,"error":{"code":"RATE_LIMITED","message":"m","terminal":true}}]}})",
       ""},
      {"a job handed over", "", handedOver("whois:abc:def", 7),
       R"({"velloranapi_response":{"status":"running","job_id":"whois:abc:def","total":7,"succeeded":0,"failed":0}})",
       ""},
      {"progress", "", progress(Status::Completed, 10, 10),
       R"({"velloranapi_response":{"status":"completed","total":10,"succeeded":10,"failed":0}})", ""},
      {"the cap", "", failure("EMULATED_BULK_CAP_EXCEEDED", "too many"),
       R"({"velloranapi_response":{"status":"error","total":0,"succeeded":0,"failed":0,)"
       R"("error":{"code":"EMULATED_BULK_CAP_EXCEEDED","message":"too many"}}})",
       "bad_arguments"},
      {"a rate limit's own cause wins", "",
       failure(BulkRowError{.Code = "RATE_LIMITED", .Message = "m", .Terminal = true, .Cause = "quota_exhausted"}),
       R"({"velloranapi_response":{"status":"error","total":0,"succeeded":0,"failed":0,)"
       R"("error":{"code":"RATE_LIMITED","message":"m","terminal":true}}})",
       "quota_exhausted"},
      {"RATE_LIMITED without a cause", "", failure("RATE_LIMITED", "m"), "", "rate_limited"},
      {"UPSTREAM_ERROR without a cause", "", failure("UPSTREAM_ERROR", "m"), "", "bad_response"},
      {"TENANT_MISMATCH", "", failure("TENANT_MISMATCH", "m"), "", "bad_arguments"},
      {"INVALID_INPUT", "", failure("INVALID_INPUT", "m"), "", "bad_arguments"},
      {"an unknown code", "", failure("SOMETHING", "m"), "", "internal"},
      {"an error envelope without an error record", "", BulkResult{.Status = Status::Error}, "", "internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = WriteBulkResponse(c.branding, c.envelope);
    ASSERT_TRUE(r.ok());
    // Asserted, not expected, because the text check indexes content[0].
    ASSERT_EQ(r->content.size(), 1u);
    if (!c.wantText.empty()) {
      EXPECT_EQ(r->content[0].text, c.wantText);
    }
    // Failed rows alone do not make the result an error: the "acme" case has one row, which
    // failed, and still expects isError to be false. Only envelopes with the status Error carry a
    // cause here.
    EXPECT_EQ(r->isError, !c.wantCause.empty());
    if (c.wantCause.empty()) {
      EXPECT_TRUE(r->meta.empty());
    } else {
      // Compares the whole object, so any member beside errorCause fails the test. The cause is
      // pasted between quotes unescaped, which works as long as causes are plain words.
      EXPECT_EQ(json::value(r->meta), json::parse(R"({"errorCause":")" + std::string(c.wantCause) + R"("})"));
    }
  }
}

// Feeds single and wrapped errors through the classifier. The wrapped per-minute limit must still
// be recognised as a rate limit, so the classifier has to look beneath the outermost message.
TEST(ClassifyUpstreamError, CodesTerminalAndCauses) {
  const std::string longText(600, 'x');
  // 511 one-byte letters put the two bytes of the é at positions 512 and 513. A plain cut at 512
  // would keep half of it and leave invalid UTF-8, so the expected text falls back to 511 bytes.
  // The ellipsis added after the cut takes three more bytes, so the messages end up 514 bytes long
  // here and 515 for longText.
  std::string wideText(511, 'a');
  wideText.append("\xC3\xA9tail");  // é across byte 512
  struct Case {
    std::string_view name;
    core::Error err;
    std::string_view code;
    bool terminal;
    std::string_view cause;
    // The default initialiser lets most cases leave this member out.
    std::string wantMessage{};  // empty: the error's own text
  };
  // Both quota cases share the code RATE_LIMITED; the monthly one differs by being terminal and by
  // its cause. Terminal is what makes the fan-out give up on the remaining rows, so a per-minute
  // limit must not set it.
  const Case cases[] = {
      {"a monthly quota", core::Error::Of(upstream::TooManyRequestsError{.Message = "", .Bucket = "month", .Terminal = true}),
       "RATE_LIMITED", true, "quota_exhausted"},
      {"a wrapped per-minute limit",
       core::Wrap("get bulk whois records", core::Error::Of(upstream::TooManyRequestsError{.Message = "", .Bucket = "minute"})),
       "RATE_LIMITED", false, "rate_limited"},
      {"a refusal", core::Error::Of(upstream::UnauthorizedError{"no"}), "UPSTREAM_ERROR", false, "upstream_refused"},
      {"a 5xx", core::Error::Of(upstream::HTTPStatusError{503, "503 Service Unavailable"}), "UPSTREAM_ERROR", false,
       "upstream_5xx"},
      {"a cancelled wait", core::Wrap("poll cancelled", core::errCanceled()), "UPSTREAM_ERROR", false, "canceled"},
      {"600 bytes are cut to 512 and marked", core::Error::New(longText), "UPSTREAM_ERROR", false, "internal",
       std::string(512, 'x') + "\xE2\x80\xA6"},
      {"the cut never splits a character", core::Error::New(wideText), "UPSTREAM_ERROR", false, "internal",
       std::string(511, 'a') + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = ClassifyUpstreamError(c.err);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Terminal, c.terminal);
    EXPECT_EQ(e->Cause, c.cause);
    // For a wrapped error the expected message is the full text, with the wrapping prefix
    // included.
    EXPECT_EQ(e->Message, c.wantMessage.empty() ? c.err.text() : c.wantMessage);
  }
  // An error object that holds no failure gives no row error at all, so callers can pass a
  // result's error without testing it first.
  EXPECT_FALSE(ClassifyUpstreamError(core::Error()).has_value());
}

// ---- job IDs ----

constexpr std::string_view kKeyA = "sim-key-A";
// 36 bytes, a multiple of three, so its base64 form is exactly 48 characters and would need no
// padding under any variant.
constexpr std::string_view kRequestId = "00000001-ab12-4cde-af01-0123456789ab";

TEST(JobID, ARoundTripInAFixedFormat) {
  // The tag is the first 8 bytes of SHA-256(key || request ID).
  const std::string id = EncodeJobID(kWhoisPrefix, kRequestId, kKeyA);
  // The literal pins the format. A round trip alone would still pass if encoder and decoder
  // changed together, while IDs already handed out would stop decoding. The 8-byte tag takes 11
  // characters without padding.
  EXPECT_EQ(id, "whois:MDAwMDAwMDEtYWIxMi00Y2RlLWFmMDEtMDEyMzQ1Njc4OWFi:ETlML6oMW90");
  auto ref = DecodeJobID(id, kKeyA);
  ASSERT_TRUE(ref.ok()) << ref.error().text();
  EXPECT_EQ(ref->prefix, "whois");
  EXPECT_EQ(ref->requestId, kRequestId);

  // Without a key (stdio) the tag binds the job to no key.
  const std::string email = EncodeJobID(kEmailVerificationPrefix, "1001", "");
  // "1001" is 4 bytes and gives 6 characters with the padding dropped. The underscore in the tag
  // belongs to the URL-safe base64 alphabet, so this case also fixes which alphabet is used.
  EXPECT_EQ(email, "email_verification:MTAwMQ:_mdf56rugws");
  auto back = DecodeJobID(email, "");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->prefix, "email_verification");
  EXPECT_EQ(back->requestId, "1001");
}

// The expected texts also fix the order of the checks: number of parts, then prefix, then the
// base64 of the request ID, then that of the tag, and last the tag's value. "bulk_dns:YQ:YQ", for
// instance, is refused for its prefix although its tag is far too short.
TEST(JobID, Refusals) {
  // A wrong key, an altered request ID and a tag of the wrong length share this one text, so the
  // answer does not tell which of them was the reason.
  const std::string kMismatch = "job_id tenant mismatch: HMAC does not match caller token";
  const std::string good = EncodeJobID(kWhoisPrefix, kRequestId, kKeyA);
  struct Case {
    std::string_view name;
    std::string id;
    std::string_view key;
    std::string want;
  };
  // The 7-byte and 9-byte tags begin with the same nine characters as the good one. A comparison
  // over only the shorter length would accept them, so the length has to match as well.
  const Case cases[] = {
      {"no colons", "whoisabc", kKeyA, "invalid job_id format: expected tool:reqid:hmac, got 1 parts"},
      {"a fourth part", good + ":x", kKeyA, "invalid job_id format: expected tool:reqid:hmac, got 4 parts"},
      {"a capital W", "W" + good.substr(1), kKeyA, R"(unknown tool prefix in job_id: "Whois")"},
      {"another tool", "bulk_dns:YQ:YQ", kKeyA, R"(unknown tool prefix in job_id: "bulk_dns")"},
      {"request ID not base64", "whois:a*b:ETlML6oMW90", kKeyA,
       "invalid job_id: requestID base64 decode: illegal base64 data"},
      {"padding is not accepted", "whois:MTAwMQ==:ETlML6oMW90", kKeyA,
       "invalid job_id: requestID base64 decode: illegal base64 data"},
      {"tag not base64", "whois:MTAwMQ:ETlML6o+W90", kKeyA, "invalid job_id: hmac base64 decode: illegal base64 data"},
      {"another key", good, "sim-key-B", kMismatch},
      {"the empty key", good, "", kMismatch},
      {"an altered request ID", "whois:MDAwMDAwMDItYWIxMi00Y2RlLWFmMDEtMDEyMzQ1Njc4OWFi:ETlML6oMW90", kKeyA,
       kMismatch},
      {"a 7-byte tag", "whois:MDAwMDAwMDEtYWIxMi00Y2RlLWFmMDEtMDEyMzQ1Njc4OWFi:ETlML6oMWw", kKeyA, kMismatch},
      {"a 9-byte tag", "whois:MDAwMDAwMDEtYWIxMi00Y2RlLWFmMDEtMDEyMzQ1Njc4OWFi:ETlML6oMW91w", kKeyA, kMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ref = DecodeJobID(c.id, c.key);
    ASSERT_FALSE(ref.ok());
    EXPECT_EQ(ref.error().text(), c.want);
  }
}

TEST(TaskID, TheJobIDWithItsTimeUnderTheTag) {
  const std::string id = EncodeTaskID(kWhoisPrefix, kRequestId, kKeyA, 1797469566978);
  const std::string job = EncodeJobID(kWhoisPrefix, kRequestId, kKeyA);
  // The same prefix and request ID; the tag also covers the time.
  EXPECT_EQ(id.substr(0, job.rfind(':')), job.substr(0, job.rfind(':')));
  // Takes the colon and the 11 tag characters from the task ID, leaving off its time. The job's
  // colon position fits both strings because everything before it is equal.
  EXPECT_NE(id.substr(job.rfind(':'), 12), job.substr(job.rfind(':')));
  EXPECT_TRUE(id.ends_with(":1797469566978"));
  auto ref = DecodeJobID(id, kKeyA);
  ASSERT_TRUE(ref.ok()) << ref.error().text();
  EXPECT_EQ(ref->requestId, kRequestId);
  EXPECT_EQ(ref->createdMs, 1797469566978);
  // A job ID has no time part, so createdMs must be empty; that is how a decoded task ID is told
  // from a job ID.
  EXPECT_FALSE(DecodeJobID(job, kKeyA)->createdMs);

  const std::string kMismatch = "job_id tenant mismatch: HMAC does not match caller token";
  // The task ID without its time: three well-formed parts, so it gets as far as the tag check and
  // fails only there, because the tag was made over the time too.
  const std::string tagged = id.substr(0, id.rfind(':'));
  // A fourth part counts as a time only if it is a number of acceptable length: 13 digits pass, 16
  // do not. Otherwise the ID is refused for its number of parts, before any tag is compared.
  const struct {
    std::string_view name;
    std::string id;
    std::string_view key;
    std::string want;
  } cases[] = {
      {"another key", id, "sim-key-B", kMismatch},
      {"the time altered", tagged + ":1797469566979", kKeyA, kMismatch},
      {"the time dropped: the job ID's tag differs", tagged, kKeyA, kMismatch},
      {"a time that is not a number", tagged + ":17x", kKeyA,
       "invalid job_id format: expected tool:reqid:hmac, got 4 parts"},
      {"a time of 16 digits", tagged + ":1234567890123456", kKeyA,
       "invalid job_id format: expected tool:reqid:hmac, got 4 parts"},
      {"a fifth part", id + ":1", kKeyA, "invalid job_id format: expected tool:reqid:hmac, got 5 parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = DecodeJobID(c.id, c.key);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), c.want);
  }
}

}  // namespace
}  // namespace velloran::tools::bulk
