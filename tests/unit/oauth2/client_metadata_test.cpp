/*
 * Follows a client whose id is the URL of a JSON document, from the bare checks up to the full
 * sign-in. Tables drive the validator and the cache-lifetime parser directly; then the document
 * cache and the whole server run on FakeDocFetcher, which answers from a map and counts its calls,
 * so a count that stays put proves a cached answer. The server tests share one fixture that gives
 * this fetcher and a fake clock to the server, and they place documents before the request that
 * needs them. The last test walks from page to form, code and token exchange.
 */
#include "oauth2/client_metadata.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include <boost/json/parse.hpp>

#include "core/clock.hpp"
#include "oauth2/form.hpp"
#include "oauth2/pkce.hpp"
#include "oauth2/server.hpp"
#include "support.hpp"

namespace velloran::oauth2 {
namespace {

using namespace std::chrono_literals;

const std::string kDocURL = "https://client.example/oauth/metadata.json";
// The port is the point here: docNaming registers the loopback address without one, so this URI
// passes only through the rule that lets a loopback redirect use any port.
const std::string kDocRedirect = "http://127.0.0.1:53121/callback";
// The authorize request carries only the S256 challenge made from this value and the token request
// carries the value itself, so both must use the same constant.
const std::string kDocVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

// The charset parameter is there so that accepted documents also show that the media type is
// compared without its parameters. An empty cacheControl leads to the default lifetime.
FetchedDocument docJSON(std::string body, std::string cacheControl = "") {
  return {std::move(body), "application/json; charset=utf-8", std::move(cacheControl)};
}

std::string docNaming(const std::string& url, const std::string& rest = R"("redirect_uris":["http://127.0.0.1/callback"])") {
  return R"({"client_id":")" + url + R"(",)" + rest + "}";
}

// Rows with a faulty URL name that same URL in their document, so a client_id mismatch cannot be
// what refuses them. In the "too large" row the padding alone is kMaxClientMetadataBytes long, and
// the JSON around it pushes the body over the limit.
TEST(ClientMetadataTest, ValidatorRefusesWhatNamesNoClientOrNoSafeRedirect) {
  const struct {
    const char* name;
    std::string url;
    FetchedDocument doc;
    std::string refusal;  // "" accepted
  } cases[] = {
      {"valid", kDocURL, docJSON(docNaming(kDocURL)), ""},
      {"client_id differs from the URL", kDocURL, docJSON(docNaming("https://client.example/oauth/other.json")),
       "client_id does not equal the URL"},
      {"client_id differs only by a trailing slash", kDocURL, docJSON(docNaming(kDocURL + "/")), "client_id does not equal"},
      {"client_id missing", kDocURL, docJSON(R"({"redirect_uris":["http://127.0.0.1/cb"]})"), "client_id is missing"},
      {"not an object", kDocURL, docJSON(R"(["https://client.example/oauth/metadata.json"])"), "not a JSON object"},
      {"not JSON", kDocURL, docJSON("<html>"), "not valid JSON"},
      {"served as HTML", kDocURL, {docNaming(kDocURL), "text/html", ""}, "not served as application/json"},
      {"redirect_uris missing", kDocURL, docJSON(R"({"client_id":")" + kDocURL + R"("})"), "redirect_uris must be"},
      {"redirect_uris empty", kDocURL, docJSON(docNaming(kDocURL, R"("redirect_uris":[])")), "redirect_uris must be"},
      {"redirect_uris a string", kDocURL, docJSON(docNaming(kDocURL, R"("redirect_uris":"http://127.0.0.1/cb")")),
       "redirect_uris must be"},
      {"a javascript redirect", kDocURL, docJSON(docNaming(kDocURL, R"x("redirect_uris":["javascript:alert(1)"])x")),
       "not allowed"},
      {"plain http to another host", kDocURL, docJSON(docNaming(kDocURL, R"("redirect_uris":["http://evil.example/cb"])")),
       "not allowed"},
      {"a number as redirect", kDocURL, docJSON(docNaming(kDocURL, R"("redirect_uris":[1])")), "not allowed"},
      {"a client secret", kDocURL,
       docJSON(docNaming(kDocURL, R"("redirect_uris":["http://127.0.0.1/cb"],"client_secret":"s")")), "client secret"},
      {"secret-based authentication", kDocURL,
       docJSON(docNaming(kDocURL, R"("redirect_uris":["http://127.0.0.1/cb"],"token_endpoint_auth_method":"client_secret_basic")")),
       "token_endpoint_auth_method"},
      {"client_name not text", kDocURL, docJSON(docNaming(kDocURL, R"("redirect_uris":["http://127.0.0.1/cb"],"client_name":7)")),
       "client_name is not text"},
      {"plain http client id", "http://client.example/oauth/metadata.json",
       docJSON(docNaming("http://client.example/oauth/metadata.json")), "not an https URL"},
      {"fragment in the URL", kDocURL + "#x", docJSON(docNaming(kDocURL + "#x")), "fragment"},
      {"no path", "https://client.example", docJSON(docNaming("https://client.example")), "no path"},
      {"root path", "https://client.example/", docJSON(docNaming("https://client.example/")), "no path"},
      {"dot segment", "https://client.example/a/../b.json", docJSON(docNaming("https://client.example/a/../b.json")),
       "dot segment"},
      {"user information", "https://u:p@client.example/c.json", docJSON(docNaming("https://u:p@client.example/c.json")),
       "user information"},
      {"too large", kDocURL, docJSON(docNaming(kDocURL, R"("redirect_uris":["http://127.0.0.1/cb"],"pad":")" +
                                                   std::string(kMaxClientMetadataBytes, 'x') + "\"")),
       "larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validateClientMetadata(c.url, c.doc);
    if (c.refusal.empty()) {
      // Fatal because the next line reads the value; a failure ends the whole test, so later rows
      // are not run.
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->ClientID, c.url);
    } else {
      ASSERT_FALSE(got);
      // The table holds only a telling part of each message, so it is searched for rather than
      // compared, and the full text is printed on a mismatch.
      EXPECT_NE(got.error().text().find(c.refusal), std::string::npos) << got.error().text();
    }
  }
}

// A name that is too long is cut, not refused: 300 bytes go in, the document is still accepted,
// and exactly kMaxClientNameBytes are kept.
TEST(ClientMetadataTest, RedirectsAreTheDocumentsAndTheNameIsBounded) {
  auto doc = validateClientMetadata(
      kDocURL, docJSON(docNaming(kDocURL, R"("redirect_uris":["http://localhost/callback","https://app.example/cb"],)"
                                 R"("client_name":")" + std::string(300, 'n') + "\"")));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_TRUE(doc->allowsRedirect("http://127.0.0.1:53121/callback"));  // loopback: any port
  EXPECT_TRUE(doc->allowsRedirect("https://app.example/cb"));
  // "/cb" is a prefix of "/cb2", so comparing by prefix would wrongly let this one through.
  EXPECT_FALSE(doc->allowsRedirect("https://app.example/cb2"));
  EXPECT_FALSE(doc->allowsRedirect("https://evil.example/cb"));
  EXPECT_FALSE(doc->allowsRedirect("http://127.0.0.1:53121/other"));
  EXPECT_EQ(doc->ClientName.size(), kMaxClientNameBytes);
}

// Numbers outside the bounds are clamped: 0 and 5 rise to the minimum, and a number too big for 64
// bits gives the maximum, not an overflow or the default. Text that is no number falls back to the
// default. no-store and no-cache give zero, below the minimum, because they mean "do not keep";
// they win over a max-age beside them and are matched in either case.
TEST(ClientMetadataTest, CacheLifetimeHonoursCacheControlWithinBounds) {
  const struct {
    const char* header;
    core::Duration want;
  } cases[] = {
      {"", kClientMetadataDefaultAge},
      {"max-age=600", 600s},
      {"public, max-age=3600", 1h},
      {"max-age=0", kClientMetadataMinAge},
      {"max-age=5", kClientMetadataMinAge},
      {"max-age=999999999", kClientMetadataMaxAge},
      {"max-age=99999999999999999999999", kClientMetadataMaxAge},
      {"max-age=abc", kClientMetadataDefaultAge},
      {"no-store", 0s},
      {"max-age=600, no-store", 0s},
      {"No-Cache", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(cacheLifetime(c.header), c.want);
  }
}

// FakeDocFetcher: serves documents by URL and counts fetches.
struct FakeDocFetcher : ClientMetadataFetcher {
  // Held by Fetch for both maps. The tests fill and read the maps without it, so they must not do
  // so while a Fetch is running.
  std::mutex mu;
  // Filled with emplace, which keeps the first entry for a URL: a second emplace under the same
  // URL changes nothing.
  std::map<std::string, core::Result<FetchedDocument>> docs;
  std::map<std::string, int> fetches;
  core::Result<FetchedDocument> Fetch(const core::Context&, std::string_view url) override {
    std::lock_guard lock(mu);
    // Counted before the lookup, so a fetch that finds no document counts too.
    ++fetches[std::string(url)];
    auto it = docs.find(std::string(url));
    // A test gets a failed fetch simply by not placing a document under the URL.
    if (it == docs.end()) return core::Error::New("the URL answered status 404");
    return it->second;
  }
};

// The fetch counts are the evidence: a count that does not rise means the answer came from the
// cache, one that rises means the document was not kept, had expired or was pushed out.
TEST(ClientMetadataTest, DocumentsAreKeptForTheirLifetimeAndTheLeastRecentlyUsedGoesFirst) {
  core::FakeClock clock;
  auto fetcher = std::make_shared<FakeDocFetcher>();
  const std::string a = "https://a.example/c.json", b = "https://b.example/c.json", c = "https://c.example/c.json",
                    quiet = "https://quiet.example/c.json", bad = "https://bad.example/c.json";
  fetcher->docs.emplace(a, docJSON(docNaming(a), "max-age=120"));
  fetcher->docs.emplace(b, docJSON(docNaming(b)));
  fetcher->docs.emplace(c, docJSON(docNaming(c)));
  fetcher->docs.emplace(quiet, docJSON(docNaming(quiet), "no-store"));
  // Filed under one URL but naming another as its client_id, so the fetch succeeds and validation
  // fails each time.
  fetcher->docs.emplace(bad, docJSON(docNaming(a)));
  // Room for two documents, so the third one kept must push one out.
  ClientMetadataDocuments docs(fetcher, clock, 2);
  const auto ctx = core::Context::background();

  ASSERT_TRUE(docs.Get(ctx, a));
  ASSERT_TRUE(docs.Get(ctx, a));
  EXPECT_EQ(fetcher->fetches[a], 1);  // kept
  // One second beyond the 120 that a's header allows.
  clock.advance(121s);
  ASSERT_TRUE(docs.Get(ctx, a));
  EXPECT_EQ(fetcher->fetches[a], 2);  // past its max-age: fetched again

  ASSERT_TRUE(docs.Get(ctx, quiet));
  ASSERT_TRUE(docs.Get(ctx, quiet));
  EXPECT_EQ(fetcher->fetches[quiet], 2);  // no-store: never kept

  ASSERT_FALSE(docs.Get(ctx, bad));  // invalid documents are not kept either
  ASSERT_FALSE(docs.Get(ctx, bad));
  EXPECT_EQ(fetcher->fetches[bad], 2);

  // The kept set goes from {a} to {a, b}; reading a makes b the older one, so c leaves {a, c}.
  // Without that read of a, c would push out a instead. The clock stands still here, so nothing
  // expires and only the order of use decides.
  ASSERT_TRUE(docs.Get(ctx, b));  // a, b kept
  ASSERT_TRUE(docs.Get(ctx, a));  // a used last: b is the least recent
  ASSERT_TRUE(docs.Get(ctx, c));  // b goes
  EXPECT_EQ(docs.size(), 2u);
  ASSERT_TRUE(docs.Get(ctx, a));
  EXPECT_EQ(fetcher->fetches[a], 2);
  ASSERT_TRUE(docs.Get(ctx, b));
  EXPECT_EQ(fetcher->fetches[b], 2);
}

// Through the facade: a client named by its document.
struct DocumentClientTest : ::testing::Test {
  core::FakeClock clock;
  ErrorRecorder errors;
  std::shared_ptr<FakeDocFetcher> fetcher = std::make_shared<FakeDocFetcher>();
  // Declared last because the server is given the addresses of clock and errors; members are
  // destroyed in reverse order, so the fixture lets go of the server before those two.
  std::shared_ptr<Server> server;

  void SetUp() override {
    auto s = NewServer(testing::enabledConfig(), ServerDeps{.clock = &clock, .oauthErrors = &errors, .clientMetadata = fetcher});
    // Fatal because the result is read next; after a fatal failure in SetUp, GoogleTest does not
    // run the test body.
    ASSERT_TRUE(s) << s.error().text();
    server = *s;
  }

  core::HandlerResponse get(const Values& q) {
    // Kept in a named local so that the text outlives the handler call even if the request only
    // refers to it.
    const std::string target = "/oauth/authorize?" + encodeQuery(q);
    const core::HandlerRequest req{
        .method = "GET", .target = target, .header = [](std::string_view) { return std::string_view(); }};
    return server->handleAuthorize(req);
  }
  // The defaults make a valid request for any client whose document allows kDocRedirect; each test
  // passes only the argument it wants to spoil.
  Values query(const std::string& clientId, const std::string& redirect = kDocRedirect,
               const std::string& responseType = "code") {
    return {{"response_type", responseType}, {"client_id", clientId},
            {"redirect_uri", redirect},      {"state", "s1"},
            {"code_challenge", s256Challenge(kDocVerifier)}, {"code_challenge_method", "S256"}};
  }
};

TEST_F(DocumentClientTest, ThePageShowsTheClaimedNameEscaped) {
  // Once the JSON is parsed the name is <b>Acme</b> & "Co", with real quotes, so the page has to
  // escape angle brackets, ampersand and quotes.
  fetcher->docs.emplace(kDocURL, docJSON(docNaming(kDocURL, R"("redirect_uris":["http://localhost/callback"],)"
                                                   R"("client_name":"<b>Acme</b> & \"Co\"")")));
  const core::HandlerResponse page = get(query(kDocURL));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find(R"(<q id="client-name">&lt;b&gt;Acme&lt;/b&gt; &amp; &#34;Co&#34;</q>)"), std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("the application's own claim"), std::string::npos);
  const core::HandlerResponse meta = server->handleMetadata({});
  EXPECT_EQ(boost::json::parse(meta.body).as_object().at("client_id_metadata_document_supported"), true);

  // Another client shows no claim at all.
  EXPECT_EQ(get(query("mcp-client-1")).body.find("client-name"), std::string::npos);
}

// Until the document vouches for a redirect URI, sending the browser there would hand the answer
// to an unproven address, so the error stays on the server's own page.
TEST_F(DocumentClientTest, RefusalsAreTheErrorPageNeverARedirect) {
  const std::string other = "https://client.example/oauth/other.json";
  fetcher->docs.emplace(kDocURL, docJSON(docNaming(kDocURL, R"("redirect_uris":["https://app.example/cb"])")));
  fetcher->docs.emplace(other, docJSON(docNaming(kDocURL)));  // names another client
  const struct {
    const char* name;
    Values q;
    std::string reason;
  } cases[] = {
      {"the document names another client", query(other), "client_metadata_invalid"},
      {"no document there", query("https://client.example/oauth/missing.json"), "client_metadata_invalid"},
      {"a redirect not in the document", query(kDocURL, kDocRedirect), "redirect_not_allowed"},
      {"an invalid client id URL", query("https://client.example/#frag"), "client_metadata_invalid"},
      {"a bad request before the document is read", query(kDocURL, kDocRedirect, "token"), "response_type_unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::HandlerResponse res = get(c.q);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.get("Location"), "");
    EXPECT_EQ(res.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res.body.find("Authorization Error"), std::string::npos);
    EXPECT_EQ(res.body.find("id=\"return\""), std::string::npos);  // no way back to an unverified address
    EXPECT_EQ(res.body.find("127.0.0.1"), std::string::npos);
  }
  // Three rows fail on the client id or its document: the wrong name, the 404 and the URL with a
  // fragment. The refused redirect and the bad response type must not raise this count.
  std::uint64_t invalid = 0;
  for (const auto& s : errors.Snapshot()) {
    if (s.Reason == "client_metadata_invalid") invalid = s.Count;
  }
  EXPECT_EQ(invalid, 3u);
}

TEST_F(DocumentClientTest, ItsCodeIsExchangedByTheSameClientId) {
  fetcher->docs.emplace(kDocURL, docJSON(docNaming(kDocURL)));
  const core::HandlerResponse page = get(query(kDocURL));
  ASSERT_EQ(page.status, 200);
  // Returns the text between the marker and the next quote, for example s1 for state. HTML
  // entities are not undone, so the fields read this way must hold no escaped characters.
  const auto hidden = [&](const std::string& name) {
    const std::string marker = "name=\"" + name + "\" value=\"";
    const auto at = page.body.find(marker) + marker.size();
    return page.body.substr(at, page.body.find('"', at) - at);
  };
  // The hidden fields are sent back as the page wrote them, not rebuilt from the query, so a field
  // the page drops or alters breaks the flow here.
  Values fields;
  for (const char* name : {"response_type", "client_id", "redirect_uri", "state", "code_challenge",
                           "code_challenge_method", "csrf_token"}) {
    fields.emplace_back(name, hidden(name));
  }
  fields.emplace_back("api_key", std::string(40, 'k'));
  // The form's token goes back a second time as a cookie, as a browser would send it. Both strings
  // are named locals because the header callback returns a view of cookie.
  const std::string body = encodeQuery(fields), cookie = "__csrf=" + hidden("csrf_token");
  const core::HandlerRequest post{.method = "POST", .target = "/oauth/authorize",
                                  .header = [&](std::string_view n) -> std::string_view {
                                    if (n == "Cookie") return cookie;
                                    if (n == "Content-Type") return "application/x-www-form-urlencoded";
                                    return {};
                                  },
                                  .body = body};
  const core::HandlerResponse done = server->handleAuthorize(post);
  ASSERT_EQ(done.status, 200) << done.body;
  // Skips the five characters of "code=" and stops at the first & or quote, so an "&amp;" after
  // the code ends it as well.
  const auto at = done.body.find("code=") + 5;
  const std::string code = done.body.substr(at, done.body.find_first_of("&\"", at) - at);

  const auto exchange = [&](const std::string& clientId) {
    const std::string form = encodeQuery({{"grant_type", "authorization_code"}, {"code", code}, {"client_id", clientId},
                                          {"redirect_uri", kDocRedirect}, {"code_verifier", kDocVerifier}});
    const core::HandlerRequest req{.method = "POST", .target = "/oauth/token",
                                   .header = [](std::string_view n) -> std::string_view {
                                     return n == "Content-Type" ? "application/x-www-form-urlencoded" : "";
                                   },
                                   .body = form, .remoteAddr = "203.0.113.9:1"};
    return server->handleToken(req);
  };
  EXPECT_EQ(exchange("https://client.example/oauth/other.json").status, 400);  // another client: invalid_grant
  // This must come after the refused attempt: its success shows that another client's try does not
  // use up the code.
  const core::HandlerResponse tokens = exchange(kDocURL);
  EXPECT_EQ(tokens.status, 200) << tokens.body;
}

}  // namespace
}  // namespace velloran::oauth2
