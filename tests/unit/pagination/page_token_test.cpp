/*
 * Checks page tokens from creation to refusal, and the JSON that Metadata writes.
 * GenerateTokenFrom binds a token to a scope and signs it; ParseToken accepts it only when given
 * the same scope and while a matching key is set. That key is process-wide state, so TokenTest
 * sets it before each of its tests and resets it afterwards, while the key test outside the
 * fixture does its own resets. Of the two helpers, reencode changes a token without signing it
 * again and signedWith signs whatever fields it gets, which lets a test aim at the checksum or at
 * the checks on the fields themselves.
 */
#include "pagination/page_token.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/json_writer.hpp"
#include "pagination/metadata.hpp"
#include "pagination/page_token_key.hpp"

namespace velloran::pagination {
namespace {

// Values worked out by hand from the token layout, under the key
// SHA-256("shared-secret") that a deployment would derive from its
// encryption key setting.
constexpr std::string_view kHistoryScope = "whois_history:1aa9689b57a21b544e4c3077489ff605";
// Stands for Start 100 and Limit 100 under kHistoryScope, with Cursor and Page left at their
// defaults. TextFormIsFixed ties it to the generator; the refusal tests then use it as a valid
// starting point.
constexpr std::string_view kHistoryToken =
    "eyJzdGFydCI6MTAwLCJsaW1pdCI6MTAwLCJzY29wZSI6Indob2lzX2hpc3Rvcnk6MWFhOTY4OWI1N2EyMWI1NDRlNGMzMDc3NDg5ZmY2MDUiLCJj"
    "aGVja3N1bSI6ImtkQmVNbS9pdXBJPSJ9";
constexpr std::string_view kSubdomainScope = "subdomain_lookup:59e0da79c7fbc1452f9cea4e694f48a8";
// Unlike kHistoryToken this one has a Cursor and a Page, so the altered cursor and altered page
// cases start from it. It also ends in two padding characters, which the unpadded case cuts off.
constexpr std::string_view kSubdomainToken =
    "eyJzdGFydCI6MCwibGltaXQiOjUwMCwiY3Vyc29yIjoiY3VyL3NvcisxIiwicGFnZSI6Mywic2NvcGUiOiJzdWJkb21haW5fbG9va3VwOjU5ZTBk"
    "YTc5YzdmYmMxNDUyZjljZWE0ZTY5NGY0OGE4IiwiY2hlY2tzdW0iOiJ3K2FpU3pkSXdwWT0ifQ==";

// Expected when the tool name in the scope matches but the rest does not, for example a
// whois_history token for example.com presented with the scope for example.org.
constexpr std::string_view kDifferentArguments =
    "this token continues a query with different arguments, such as another domain_name or other filters; resend it "
    "with exactly the arguments of the call that returned it, or start the query again without next_page_token";

class TokenTest : public ::testing::Test {
 protected:
  // The fixed tokens above verify only under this key, so a different secret here would break each
  // test that uses them.
  void SetUp() override { SetTokenKey(core::sha256("shared-secret")); }
  void TearDown() override { ResetTokenKeyForTest(); }
};

// reencode(): the token's JSON changed by `edit`, in the text form, with its
// checksum left as it was.
std::string reencode(std::string_view token, const std::function<void(boost::json::object&)>& edit) {
  // The token must be valid base64 around a JSON object: the decoded result is dereferenced
  // unchecked, and as_object throws on other JSON values.
  auto raw = core::base64Decode(token);
  boost::json::object o = boost::json::parse(*raw).as_object();
  edit(o);
  return core::base64Encode(boost::json::serialize(o));
}

// signedWith(): a token whose checksum is right for its fields (as only a
// holder of the key could make one).
std::string signedWith(Token t) {
  // The checksum has to be stored before String() is called, since the text carries it. Scope is
  // signed as given, even when empty, which is how the "no scope" case gets past the checksum.
  t.Checksum = calculateChecksumWithKey(t, *currentKey());
  return t.String();
}

TEST_F(TokenTest, TextFormIsFixed) {
  EXPECT_EQ(NewScope("whois_history", {"example.com", "default"}), kHistoryScope);
  EXPECT_EQ(GenerateTokenFrom(kHistoryScope, Token{.Start = 100, .Limit = 100}), kHistoryToken);
  EXPECT_EQ(NewScope("subdomain_lookup", {"example.com"}), kSubdomainScope);
  EXPECT_EQ(GenerateTokenFrom(kSubdomainScope, Token{.Start = 0, .Limit = 500, .Cursor = "cur/sor+1", .Page = 3}),
            kSubdomainToken);
}

TEST_F(TokenTest, RoundTrip) {
  // The cursor mixes a quote, HTML-sensitive characters and the UTF-8 bytes of U+2028, which JSON
  // writers may escape. It must come back byte for byte.
  const Token in{.Start = 1000, .Limit = 250, .Cursor = "c\"<&>\xE2\x80\xA8", .Page = 7};
  const std::string text = GenerateTokenFrom(kSubdomainScope, in);
  auto out = ParseToken(text, kSubdomainScope);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->Start, 1000);
  EXPECT_EQ(out->Limit, 250);
  EXPECT_EQ(out->Cursor, in.Cursor);
  EXPECT_EQ(out->Page, 7);
  // Scope was never set on the input; GenerateTokenFrom filled it in from its first argument.
  EXPECT_EQ(out->Scope, kSubdomainScope);
  // The same token again gives the same page again: tokens are not single-use.
  EXPECT_TRUE(ParseToken(text, kSubdomainScope));
}

// After the key separation the previous release's tokens still verify, under
// its key kept beside the new one; tokens made now do not verify under it.
TEST_F(TokenTest, PreviousReleaseKeyStillVerifies) {
  const std::string oldKey = core::sha256("shared-secret");
  const std::string old = GenerateTokenFrom(kHistoryScope, Token{.Start = 100, .Limit = 100});  // signed with oldKey
  SetTokenKey(*core::hkdfSha256("shared-secret", kPageTokenLabel));
  EXPECT_TRUE(core::is(ParseToken(old, kHistoryScope).error(), errInvalidChecksum()));  // without the fallback
  SetTokenKey(*core::hkdfSha256("shared-secret", kPageTokenLabel), oldKey);
  auto back = ParseToken(old, kHistoryScope);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Start, 100);

  // Signed with the first key passed to SetTokenKey, although the old one is still accepted for
  // reading. The last check proves it: with oldKey as the only key, this token fails.
  const std::string fresh = GenerateTokenFrom(kHistoryScope, Token{.Start = 200, .Limit = 100});
  EXPECT_TRUE(ParseToken(fresh, kHistoryScope));
  SetTokenKey(oldKey);
  EXPECT_TRUE(core::is(ParseToken(fresh, kHistoryScope).error(), errInvalidChecksum()));
}

TEST_F(TokenTest, ScopesSeparateTheirParts) {
  // Both lists join to "abc", so plain concatenation would give them one scope. The next check
  // does the same for a trailing empty part, which must still count.
  EXPECT_NE(NewScope("t", {"ab", "c"}), NewScope("t", {"a", "bc"}));
  EXPECT_NE(NewScope("t", {"a"}), NewScope("t", {"a", ""}));
  // Even with no parts the name and colon are followed by 32 characters, here 2 + 32 = 34 in
  // total.
  EXPECT_EQ(NewScope("t", {}).size(), std::string_view("t:").size() + 32);
}

TEST_F(TokenTest, EveryRefusal) {
  // Signs under a foreign key, then puts the fixture's key back, because the signedWith calls in
  // the table below use whichever key is current.
  const std::string other = [] {
    SetTokenKey(core::sha256("another-secret"));
    std::string t = GenerateTokenFrom(kHistoryScope, Token{.Start = 100, .Limit = 100});
    SetTokenKey(core::sha256("shared-secret"));
    return t;
  }();
  const std::string otherArgs = NewScope("whois_history", {"example.org", "default"});

  // The text is owned because many cases build it from temporaries. The expected scope is only a
  // view, so otherArgs must outlive the table.
  struct Case {
    std::string name, text;
    std::string_view expected;
    std::string want;
  };
  // Each input passes the checks that come before the one it targets. Cutting at 40 characters
  // leaves ten whole base64 groups, so decoding works and the JSON fails; cutting 3 from the end
  // breaks the last group instead. The swapped scope equals the expected one, so only the checksum
  // can refuse it. The zero and negative values are properly signed with a matching scope, leaving
  // the range check to refuse them.
  const Case cases[] = {
      {"truncated", std::string(kHistoryToken.substr(0, kHistoryToken.size() - 3)), kHistoryScope,
       "invalid base64 encoding"},
      {"truncated on a quantum", std::string(kHistoryToken.substr(0, 40)), kHistoryScope, "invalid JSON format"},
      {"not base64", "not a token!", kHistoryScope, "invalid base64 encoding"},
      {"unpadded", std::string(kSubdomainToken.substr(0, kSubdomainToken.size() - 2)), kSubdomainScope,
       "invalid base64 encoding"},
      {"URL-safe alphabet", "eyJzdGFydCI6MTAwfQ_-", kHistoryScope, "invalid base64 encoding"},
      {"not an object", core::base64Encode("[1,2]"), kHistoryScope, "invalid JSON format"},
      {"a member of the wrong type", core::base64Encode(R"({"start":"100","limit":100})"), kHistoryScope,
       "invalid JSON format"},
      {"a fraction", core::base64Encode(R"({"start":1.5,"limit":100})"), kHistoryScope, "invalid JSON format"},
      {"altered start", reencode(kHistoryToken, [](auto& o) { o["start"] = 200; }), kHistoryScope,
       "invalid checksum"},
      {"altered limit", reencode(kHistoryToken, [](auto& o) { o["limit"] = 99; }), kHistoryScope,
       "invalid checksum"},
      {"altered cursor", reencode(kSubdomainToken, [](auto& o) { o["cursor"] = "cur/sor+2"; }), kSubdomainScope,
       "invalid checksum"},
      {"altered page", reencode(kSubdomainToken, [](auto& o) { o["page"] = 4; }), kSubdomainScope,
       "invalid checksum"},
      {"scope swapped in", reencode(kHistoryToken, [&](auto& o) { o["scope"] = otherArgs; }), otherArgs,
       "invalid checksum"},
      {"checksum removed", reencode(kHistoryToken, [](auto& o) { o.erase("checksum"); }), kHistoryScope,
       "invalid checksum"},
      {"signed under another key", other, kHistoryScope, "invalid checksum"},
      {"issued by the other tool", std::string(kSubdomainToken), kHistoryScope,
       "this token was issued by subdomain_lookup, not this tool; use the next_page_token from this tool's own "
       "response, or start the query again without next_page_token"},
      {"and the other way round", std::string(kHistoryToken), kSubdomainScope,
       "this token was issued by whois_history, not this tool; use the next_page_token from this tool's own "
       "response, or start the query again without next_page_token"},
      {"other arguments", std::string(kHistoryToken), otherArgs, std::string(kDifferentArguments)},
      {"no scope", signedWith(Token{.Start = 100, .Limit = 100}), kHistoryScope,
       "this token was issued by an earlier version of this server; start the query again without next_page_token"},
      {"no expected scope", std::string(kHistoryToken), "",
       "this token was issued by whois_history, not this tool; use the next_page_token from this tool's own "
       "response, or start the query again without next_page_token"},
      {"zero limit", signedWith(Token{.Start = 0, .Limit = 0, .Scope = std::string(kHistoryScope)}), kHistoryScope,
       "invalid token values"},
      {"negative start", signedWith(Token{.Start = -1, .Limit = 10, .Scope = std::string(kHistoryScope)}),
       kHistoryScope, "invalid token values"},
      {"negative page", signedWith(Token{.Start = 0, .Limit = 10, .Page = -1, .Scope = std::string(kHistoryScope)}),
       kHistoryScope, "invalid token values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseToken(c.text, c.expected);
    // Stops the whole test at the first accepted token, since error() may only be read on a failed
    // result.
    ASSERT_FALSE(got) << "accepted: start " << got->Start;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST_F(TokenTest, WhoisTokensCarryNeitherCursorNorPage) {
  // An empty Cursor and a zero Page are left out of the JSON altogether, not written as empty
  // values.
  const std::string json = *core::base64Decode(kHistoryToken);
  EXPECT_EQ(json.find("cursor"), std::string::npos) << json;
  EXPECT_EQ(json.find("page"), std::string::npos) << json;
}

TEST_F(TokenTest, MembersBindLikeArguments) {
  // Member names match in any letter case, unknown members are ignored, and
  // the signature still covers the values.
  const std::string text = reencode(kHistoryToken, [](auto& o) {
    o["START"] = o["start"];
    // With the lowercase name gone, a Start of 100 can only come from matching the uppercase one.
    o.erase("start");
    o["extra"] = true;
  });
  auto got = ParseToken(text, kHistoryScope);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Start, 100);
}

TEST(TokenKey, LazyKeyUntilOneIsSet) {
  ResetTokenKeyForTest();
  // Many first readers at once still see one generated key.
  std::vector<std::optional<std::string>> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element and the vector is never resized, so no lock is needed; the
  // joins below make the results visible to this thread.
  for (auto& s : seen) threads.emplace_back([&s] { s = currentKey(); });
  for (auto& t : threads) t.join();
  // Without this check, eight empty results would compare equal and pass the loop below.
  ASSERT_TRUE(seen[0]);
  EXPECT_EQ(seen[0]->size(), 32u);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);

  const std::string lazy = GenerateTokenFrom("t:x", Token{.Start = 1, .Limit = 1});
  ASSERT_TRUE(ParseToken(lazy, "t:x"));
  // A restart without a configured key: the earlier tokens no longer verify.
  SetTokenKey(core::sha256("configured"));
  auto got = ParseToken(lazy, "t:x");
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::is(got.error(), errInvalidChecksum()));
  // There is no fixture here to do it, and the configured key would otherwise stay set for later
  // tests.
  ResetTokenKeyForTest();
}

TEST(Metadata, FieldOrderAndOmittedToken) {
  std::string out;
  core::JsonWriter w(out);
  // With no NextPageToken the member is absent, not null or an empty string. Comparing the whole
  // text also fixes the order of the members.
  Metadata{.Total = 250, .Page = 3, .Limit = 50, .HasMore = false}.write(w);
  EXPECT_EQ(out, R"({"total_count":250,"page_number":3,"limit":50,"has_more":false})");
  out.clear();
  core::JsonWriter w2(out);
  Metadata{.Total = 250, .Page = 1, .Limit = 100, .HasMore = true, .NextPageToken = "abc="}.write(w2);
  EXPECT_EQ(out, R"({"total_count":250,"page_number":1,"limit":100,"has_more":true,"next_page_token":"abc="})");
}

}  // namespace
}  // namespace velloran::pagination
