/*
 * Checks the text side of upstream calls: form encoding of queries, JSON request bodies, decoding
 * of answers, status phrases and Retry-After values. An answer can take two routes, built as an
 * object by decodeSuccessBody or streamed into a JsonWriter by writeSuccessBody, and both are run
 * over the same bodies so that results and error texts cannot drift apart. Nothing here opens a
 * connection, and the current time is passed in as an argument.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/json_writer.hpp"
#include "core/keyreplace.hpp"
#include "upstream/encoding.hpp"
#include "upstream/errors.hpp"

namespace velloran::upstream {
namespace {

using namespace std::chrono;

TEST(Query, FormEncodingWithSortedKeys) {
  // A piece that cannot be read is dropped and does not fail the parse: the empty one between the
  // two ampersands, bad=%zz with its broken escape and semi=1;2 with its semicolon are absent from
  // the expected text. A bare flag stays, with an empty value.
  QueryValues q = parseQueryLenient("z=1&b=a+b%21&&bad=%zz&semi=1;2&b=second&flag");
  q.emplace_back("type", "mx, txt");
  q.emplace_back("b", "third");
  q.emplace_back("url", "https://x.com/?a=1&b=é");
  // setValue overwrites while emplace_back adds, so z=1 is gone but b appears three times. Sorting
  // must keep equal keys in the order they were added.
  setValue(q, "z", "replaced");
  EXPECT_EQ(encodeQuery(q),
            "b=a+b%21&b=second&b=third&flag=&type=mx%2C+txt"
            "&url=https%3A%2F%2Fx.com%2F%3Fa%3D1%26b%3D%C3%A9&z=replaced");
  EXPECT_EQ(queryEscape("AZaz09-_.~ *'"), "AZaz09-_.~+%2A%27");
}

TEST(EncodeJsonBody, SortedEscapedWithNewline) {
  boost::json::object o;
  o["zeta"] = "<a&b>";
  o["alpha"] = boost::json::array{1, "x"};
  o["big"] = std::int64_t{9007199254740993};  // beyond 2^53: stays exact
  EXPECT_EQ(encodeJsonBody(o),
            "{\"alpha\":[1,\"x\"],\"big\":9007199254740993,\"zeta\":\"\\u003ca\\u0026b\\u003e\"}\n");
}

TEST(DecodeSuccessBody, Shapes) {
  struct Case {
    const char* name;
    std::string body;
    // A body longer than this counts as cut even when the flag below is false: the 18 bytes of
    // {"a":"0123456789"} with a cap of 10 end inside the string and give the error that names the
    // cap.
    std::size_t cap;
    // Being cut is no error in itself. In {"a":1} followed by more text the value ends at byte 7,
    // inside the cap of 10, so it is accepted.
    bool cut;
    const char* want;      // compact JSON of the result, or nullptr for a JSONError
    const char* wantErr;   // the error text when failing
  };
  const Case cases[] = {
      {"object", R"( {"a":1,"b":[true,null]} )", 100, false, R"({"a":1,"b":[true,null]})", ""},
      {"text after the value is ignored", R"({"a":1} trailing junk)", 100, false, R"({"a":1})", ""},
      {"array wrapped", "[1,2]", 100, false, R"({"result":[1,2]})", ""},
      {"number wrapped", "42", 100, false, R"({"result":42})", ""},
      {"string wrapped", R"("ok")", 100, false, R"({"result":"ok"})", ""},
      {"null wrapped", "null", 100, false, R"({"result":null})", ""},
      {"empty", "", 100, false, nullptr, "failed to parse JSON response: empty response body"},
      {"blank", " \n", 100, false, nullptr, "failed to parse JSON response: empty response body"},
      {"not JSON", "<html>oops</html>", 100, false, nullptr, "failed to parse JSON response: syntax error"},
      {"truncated", R"({"a":[1,2)", 100, false, nullptr, "failed to parse JSON response: incomplete JSON"},
      {"cut at the cap", R"({"a":"0123456789"})", 10, false, nullptr,
       "failed to parse JSON response: incomplete JSON (the body was cut at the 10-byte cap)"},
      {"value complete within the cap", R"({"a":1}      more)", 10, true, R"({"a":1})", ""},
      {"invalid UTF-8 tolerated", "{\"a\":\"\xff\"}", 100, false, "{\"a\":\"\\ufffd\"}", ""},
      {"numbers keep their exact digits",
       R"({"big":1e400,"id":123456789012345678901234567890,"max":18446744073709551615,"x":1.5})", 200, false,
       R"({"big":1e400,"id":123456789012345678901234567890,"max":18446744073709551615,"x":1.5})", ""},
      {"number beyond the range wrapped", "-1e400", 100, false, R"({"result":-1e400})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeSuccessBody(c.body, c.cap, c.cut, {});
    // Written without being built: the same failure, or the same text.
    std::string written = "[";
    // The writer appends to what the string already holds. The preset bracket and the one from
    // beginArray make the [[ prefix that the checks below expect.
    core::JsonWriter w(written);
    w.beginArray();
    core::Error writeErr = writeSuccessBody(w, c.body, c.cap, c.cut, {});
    if (c.want == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(core::as<JSONError>(r.error()), nullptr);
      EXPECT_EQ(r.error().text(), c.wantErr);
      EXPECT_NE(core::as<JSONError>(writeErr), nullptr);
      EXPECT_EQ(writeErr.text(), c.wantErr);
      // Even {"a":[1,2, which reads well up to its end, must leave no partial output behind.
      EXPECT_EQ(written, "[[") << "nothing written on a failure";
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      ASSERT_FALSE(writeErr) << writeErr.text();
      EXPECT_EQ(core::toJson(boost::json::value(std::move(*r))), c.want);
      EXPECT_EQ(written, std::string("[[") + c.want);
    }
  }
}

// Writing an answer without building it gives the bytes that decoding it,
// renaming its members and writing it give, for what decoding and writing
// do to objects: sorted keys, the last of equal keys, renames at every depth
// (one replacing a member of the new name, one chained to the next), hidden
// characters left out of keys and strings, invalid UTF-8, exact numbers,
// escapes, long strings read in parts, and a wrapped value that is renamed.
TEST(WriteSuccessBody, WritesWhatDecodingWrites) {
  // The order of this table matters: old becomes new, and new then becomes newest, so
  // {"old":1,"newest":0} ends as newest with the value 1.
  static constexpr core::JsonRename kRenames[] = {
      {"estimatedDomainAge", "estimatedDomainAgeInDays"}, {"old", "new"}, {"new", "newest"}, {"result", "r"}};
  std::string longText;
  // Each round adds 27 bytes of JSON source, 81,000 in all, so full of escapes that a split
  // between two parts of the string can fall inside one.
  for (int i = 0; i < 3000; ++i) longText += R"(line \\ \"quoted\" \u00e9\n)";
  const std::string bodies[] = {
      R"({"b":1,"a":2,"c":{"z":[3,{"y":1,"x":2}],"m":null}})",
      R"({"a":1,"b":2,"a":3,"c":{"k":1,"k":{"j":2,"j":3}}})",
      R"({"estimatedDomainAge":12,"domainName":"x","estimatedDomainAgeInDays":1,"sub":[{"estimatedDomainAge":3}]})",
      R"({"old":1,"z":{"old":{"old":2}},"newest":0})",
      R"({"zero\u200bwidth":"a\u200bb","\u202eflip":"\u2028","x":"\u00ad","raw":"a)" "\xe2\x80\x8b" R"(b"})",
      "{\"bad\":\"\xff\xfe\",\"\xff\":1,\"ok\":\"\xe2\x82\xac\"}",
      R"({"big":1e400,"id":123456789012345678901234567890,"neg":-0,"f":1.25,"tiny":1e-400,"e":5e-7,"u":18446744073709551615})",
      R"({"esc":"<a&b> \/ \b\f\r\t \u0001","k\"ey":"v"})",
      R"({"long":")" + longText + R"(","after":[")" + longText + R"("]})",
      R"([{"old":1},{"b":2,"a":1}])",
      R"("just text")",
      R"(12345678901234567890123)",
      R"({})",
      R"({"a":[],"b":{},"c":[[],[{}]]})",
      R"({"a":1} {"b":2})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 120));
    auto decoded = decodeSuccessBody(body, body.size(), false, {});
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    // The reference result applies the renames one after another to the finished tree; the
    // streaming writer gets the whole table at once and must reach the same text.
    for (const core::JsonRename& r : kRenames) core::keyreplace::InPlace(&*decoded, r.from, r.to);
    std::string want;
    core::JsonWriter(want, core::JsonWriter::Hidden::Drop).value(boost::json::value(std::move(*decoded)));

    std::string got;
    // Both writers need the same mode, or the bodies with zero-width characters would differ for a
    // reason unrelated to decoding or renaming.
    core::JsonWriter w(got, core::JsonWriter::Hidden::Drop);
    core::Error err = writeSuccessBody(w, body, body.size(), false, {}, kRenames);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(got, want);
    EXPECT_TRUE(w.withoutHidden());
  }
}

TEST(DecodeSuccessBody, ReadFailureIsTheParent) {
  const core::Error cut = core::Error::Of(NetworkError{"transfer closed", false, errUnexpectedEOF()});
  auto r = decodeSuccessBody(R"({"a":[1,)", 100, false, cut);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(core::as<JSONError>(r.error()), nullptr);
  // The read failure stays reachable beneath the JSONError, so a caller can tell a broken transfer
  // from a malformed document.
  EXPECT_TRUE(core::is(r.error(), errUnexpectedEOF()));
  EXPECT_TRUE(decodeSuccessBody(R"({"a":1})", 100, false, cut).ok());  // complete before the failure
}

TEST(StatusText, ReasonOrStandardPhrase) {
  // A reason that was sent wins over the standard phrase. The phrase fills in for an empty reason,
  // and a code without one, such as 599, is spelled out.
  EXPECT_EQ(statusText(503, "Service Unavailable"), "503 Service Unavailable");
  EXPECT_EQ(statusText(418, "I'm a teapot"), "418 I'm a teapot");
  EXPECT_EQ(statusText(404, ""), "404 Not Found");
  EXPECT_EQ(statusText(599, ""), "599 status code 599");
}

TEST(ParseRetryAfter, SecondsAndHttpDates) {
  const core::WallTime now = sys_days(year{1994} / November / 6) + hours(8) + minutes(49);  // 08:49:00
  struct Case {
    const char* value;
    // Seconds to wait. Zero covers a real 0, a past date, a negative or overflowing number and
    // unreadable text alike.
    std::int64_t want;
  };
  // The clock stands at 08:49:00, so 08:49:37 is 37 seconds ahead. The 16 November case is ten
  // days later: 10 * 86400 + 37 = 864037.
  const Case cases[] = {
      {"", 0},
      {"  120 ", 120},
      {"+5", 5},
      {"0", 0},
      {"-5", 0},
      {"1.5", 0},
      {"99999999999999999999", 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 37},          // IMF-fixdate
      {"Sunday, 06-Nov-94 08:49:37 GMT", 37},         // RFC 850
      {"Sun Nov  6 08:49:37 1994", 37},               // asctime
      {"Sun Nov 16 08:49:37 1994", 864037},           // asctime, two-digit day
      {"Sun, 06 Nov 1994 08:48:00 GMT", 0},           // in the past
      {"Sun, 06 Nov 1994 08:49:37 PST", 0},           // not GMT
      {"Sun, 31 Nov 1994 08:49:37 GMT", 0},           // no such day
      {"soon", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseRetryAfter(c.value, now), c.want);
  }
}

}  // namespace
}  // namespace velloran::upstream
