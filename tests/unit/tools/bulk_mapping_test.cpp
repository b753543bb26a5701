// The results of finished native jobs as rows, on answers shaped like the
// upstream's (bulk WHOIS getRecords; bulk e-mail completed and failed).
#include "tools/bulk/mapping.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace velloran::tools::bulk {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;

// row(): "input ok" or "input CODE: message", and " +data" when it has data.
std::string row(const BulkRowResult& r) {
  // Reads r.Error whenever the row is not OK, so a failed row must carry an error.
  std::string s = r.Input + (r.OK ? " ok" : " " + r.Error->Code + ": " + r.Error->Message);
  // Added for failed rows too, since the e-mail mapping keeps the upstream's entry beside the
  // error.
  if (!r.Data.is_null()) s += " +data";
  return s;
}

std::vector<std::string> rows(const std::vector<BulkRowResult>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(row(r));
  return out;
}

// Covers status 0 with and without a record, 1 and 2 (missing or incomplete), 3 (still processing)
// and 7.9, which is cut to 7 and is unknown. The last three entries, with an empty name, no object
// at all and no name, can match no input; the mapper has to step over them without throwing.
constexpr std::string_view kWhoisRecords = R"({
  "recordsLeft": 0, "recordsProcessed": 6, "totalRecords": 6,
  "domainList": ["example.com", "gone.example", "slow.example", "odd.example", "bare.example", "late.example"],
  "whoisRecords": [
    {"index": 1, "domainName": "example.com", "whoisRecordStatus": 0, "domainFetchedTime": "2025-06-01 00:00:00 UTC",
     "whoisRecord": {"domainName": "example.com", "registrarName": "Sim Registrar", "createdDate": "2001-03-04"}},
    {"index": 2, "domainName": "gone.example", "whoisRecordStatus": 1},
    {"index": 3, "domainName": "slow.example", "whoisRecordStatus": 3},
    {"index": 4, "domainName": "odd.example", "whoisRecordStatus": 7.9},
    {"index": 5, "domainName": "bare.example", "whoisRecordStatus": 0},
    {"index": 6, "domainName": "late.example", "whoisRecordStatus": 2},
    {"index": 7, "domainName": "", "whoisRecordStatus": 0},
    "not a record",
    {"index": 8, "whoisRecordStatus": 0}
  ]
})";

// The inputs drive the mapping: one row for each, in their order, found by exact domainName and
// not by "index" or position. Records that no input asks for give no row.
TEST(MapWhoisRecords, EveryStatusAndEveryMissingRecord) {
  const std::vector<std::string> inputs = {"example.com", "gone.example", "slow.example", "odd.example",
                                           "bare.example", "late.example", "bad domain",  "Example.com",
                                           "missing.example", "example.com"};
  // Without this list "bad domain" would be reported as INCOMPLETE, since the answer holds no
  // record for it either.
  const std::vector<std::string> invalid = {"bad domain"};
  const auto out = MapWhoisRecords(inputs, json::parse(kWhoisRecords).as_object(), invalid);
  EXPECT_THAT(rows(out),
              ElementsAre("example.com ok +data",
                          "gone.example INCOMPLETE: upstream whoisRecordStatus indicates missing or incomplete record",
                          "slow.example INCOMPLETE: upstream still processing this record",
                          "odd.example UPSTREAM_ERROR: unknown whoisRecordStatus 7",
                          "bare.example ok",  // status 0 without a record: ok, no data
                          "late.example INCOMPLETE: upstream whoisRecordStatus indicates missing or incomplete record",
                          "bad domain INVALID_INPUT: upstream rejected this domain as syntactically invalid before "
                          "processing",
                          "Example.com INCOMPLETE: no record returned for this input",  // exact, case-sensitive
                          "missing.example INCOMPLETE: no record returned for this input",
                          "example.com ok +data"));  // a repeated input: the same row again
  // The data is the inner whoisRecord alone, without the index, status and fetch time around it.
  EXPECT_EQ(out[0].Data, json::parse(R"({"domainName":"example.com","registrarName":"Sim Registrar",)"
                                     R"("createdDate":"2001-03-04"})"));
  // The record must be copied into each row. Moving it into the first one would leave the repeated
  // input without data.
  EXPECT_EQ(out[9].Data, out[0].Data);
}

// The second record replaces the first completely: the row takes status 3 and also loses the data
// {"v":1} that came with status 0.
TEST(MapWhoisRecords, ALaterRecordOfTheSameNameWins) {
  const auto out = MapWhoisRecords(
      std::vector<std::string>{"a.example"},
      json::parse(R"({"whoisRecords":[{"domainName":"a.example","whoisRecordStatus":0,"whoisRecord":{"v":1}},)"
                  R"({"domainName":"a.example","whoisRecordStatus":3}]})")
          .as_object(),
      {});
  EXPECT_THAT(rows(out), ElementsAre("a.example INCOMPLETE: upstream still processing this record"));
}

// A missing whoisRecords member is treated like an empty list, so each input still gets its row
// and the call does not fail.
TEST(MapWhoisRecords, AnAnswerWithoutRecords) {
  const auto out = MapWhoisRecords(std::vector<std::string>{"a.example"}, json::object{{"recordsLeft", 0}}, {});
  EXPECT_THAT(rows(out), ElementsAre("a.example INCOMPLETE: no record returned for this input"));
}

// Besides the four verdicts, this holds a result that is a number, which is read as empty text, an
// entry without an address and a bare 7. The last two belong to no input and are skipped.
constexpr std::string_view kCompleted = R"({"response": [
  {"emailAddress": "ok@example.com", "result": "ok", "smtpCheck": "true", "dnsCheck": "true"},
  {"emailAddress": "nobody@example.com", "result": "invalid", "smtpCheck": "false"},
  {"emailAddress": "maybe@example.com", "result": "unknown"},
  {"emailAddress": "risky@example.com", "result": "risky"},
  {"emailAddress": "both@example.com", "result": "ok"},
  {"emailAddress": "odd@example.com", "result": 1},
  {"result": "ok"},
  7
]})";

// Being on this list decides the verdict, whatever "result" says: the first entry has "unknown"
// and the second has none, and both become VERIFICATION_FAILED.
constexpr std::string_view kFailed = R"({"response": [
  {"emailAddress": "broken@example.com", "result": "unknown", "error": "SMTP timeout"},
  {"emailAddress": "both@example.com", "error": "DNS failure"}
]})";

TEST(MapEmailResults, EveryVerdict) {
  const std::vector<std::string> inputs = {"ok@example.com",    "nobody@example.com", "maybe@example.com",
                                           "risky@example.com", "broken@example.com", "both@example.com",
                                           "odd@example.com",   "lost@example.com",   "OK@example.com"};
  const auto out = MapEmailResults(inputs, json::parse(kCompleted).as_object(), json::parse(kFailed).as_object());
  EXPECT_THAT(rows(out), ElementsAre("ok@example.com ok +data",
                                     "nobody@example.com INVALID_EMAIL: upstream classified this email as invalid +data",
                                     "maybe@example.com UNKNOWN: upstream could not classify this email +data",
                                     R"(risky@example.com UPSTREAM_ERROR: unknown result classification: "risky" +data)",
                                     "broken@example.com VERIFICATION_FAILED: upstream verification failed for this "
                                     "email +data",
                                     "both@example.com VERIFICATION_FAILED: upstream verification failed for this "
                                     "email +data",  // the failed list wins
                                     R"(odd@example.com UPSTREAM_ERROR: unknown result classification: "" +data)",
                                     "lost@example.com INCOMPLETE: no record returned for this input",
                                     "OK@example.com INCOMPLETE: no record returned for this input"));
  // Unlike a WHOIS row, an e-mail row keeps the whole upstream entry as its data.
  EXPECT_EQ(out[0].Data, json::parse(R"({"emailAddress":"ok@example.com","result":"ok","smtpCheck":"true",)"
                                     R"("dnsCheck":"true"})"));
  // The data comes from the same entry as the verdict: the failed one, with nothing merged in from
  // the completed list.
  EXPECT_EQ(out[5].Data, json::parse(R"({"emailAddress":"both@example.com","error":"DNS failure"})"));
}

TEST(EmailsFromCompletedFailed, DistinctCompletedFirst) {
  EXPECT_THAT(EmailsFromCompletedFailed(json::parse(kCompleted).as_object(), json::parse(kFailed).as_object()),
              ElementsAre("ok@example.com", "nobody@example.com", "maybe@example.com", "risky@example.com",
                          "both@example.com", "odd@example.com", "broken@example.com"));
  // A missing response and one that is not an array both count as empty.
  EXPECT_TRUE(EmailsFromCompletedFailed(json::object{}, json::object{{"response", "x"}}).empty());
}

TEST(IntegerMember, NumbersCutToIntegers) {
  const json::object o = json::parse(R"({"i":3,"d":2.9,"n":-2.9,"s":"4","b":true,"big":1e30,"u":18446744073709551615})")
                             .as_object();
  EXPECT_EQ(integerMember(o, "i"), 3);
  EXPECT_EQ(integerMember(o, "d"), 2);
  // Cut towards zero, not rounded down, which would give -3.
  EXPECT_EQ(integerMember(o, "n"), -2);
  EXPECT_EQ(integerMember(o, "s"), 0) << "text is not a number";
  EXPECT_EQ(integerMember(o, "b"), 0);
  // A missing member reads as 0, so callers cannot tell it from a real zero.
  EXPECT_EQ(integerMember(o, "missing"), 0);
  // Converting a double outside the range of int64 is undefined behaviour in C++, so the value has
  // to be limited before the cast.
  EXPECT_EQ(integerMember(o, "big"), std::numeric_limits<std::int64_t>::max());
  // 2^64 - 1 fits only an unsigned 64-bit integer; a plain cast to int64 would turn it into -1.
  EXPECT_EQ(integerMember(o, "u"), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace velloran::tools::bulk
