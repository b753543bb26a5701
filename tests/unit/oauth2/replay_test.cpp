/*
 * Exercises the parts that make codes and refresh tokens hard to replay: the stores of used codes,
 * used refresh tokens and revoked families, the key that names a token in them, and the PKCE
 * checks. Expiry follows a fake clock that the tests move by hand, while the background sweepers
 * tick in real time. The last test covers the recorder of OAuth errors, which shares the process
 * logger with the rest of the program.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "oauth2/crypto.hpp"
#include "oauth2/error_metrics.hpp"
#include "oauth2/nonce.hpp"
#include "oauth2/pkce.hpp"
#include "oauth2/refreshuse.hpp"
#include "core/log.hpp"

namespace velloran::oauth2 {
namespace {

using namespace std::chrono_literals;

TEST(NonceStore, CodeOpensOnceUntilSwept) {
  core::FakeClock clock;
  NonceStore store(clock);
  // Mark() answers true for the first use of a key and false while that use is remembered. At 119
  // of 120 seconds the key is still refused; at 121 a sweep drops it, so the refused calls in
  // between did not prolong it.
  EXPECT_TRUE(store.Mark("k", 2min));
  EXPECT_FALSE(store.Mark("k", 2min));
  clock.advance(119s);
  EXPECT_FALSE(store.Mark("k", 2min));
  store.sweep();
  EXPECT_EQ(store.size(), 1u);  // still counted as used
  clock.advance(2s);
  store.sweep();
  EXPECT_EQ(store.size(), 0u);
}

TEST(RefreshTokenKey, NamesTheEnvelopeWhateverSurroundsIt) {
  core::FakeClock clock;
  Codec codec = *NewCodec(std::string(40, 's'), clock);
  TokenClaims c{.Type = "refresh_token", .Issuer = "https://i"};
  const std::string sealed = *codec.Encrypt(c);
  const std::string key = refreshTokenKey(sealed);
  // The key has a fixed length and does not contain the token, so a store can hold it without
  // holding the token. Prefixes and blanks are ignored, or the same token could be used again in
  // another dress.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(refreshTokenKey("rt_" + sealed), key);
  EXPECT_EQ(refreshTokenKey("  ac_" + sealed + " "), key);
  EXPECT_EQ(key.find(sealed), std::string::npos);
  // Sealing the same claims twice gives two different envelopes, hence two keys: tokens are told
  // apart even when their contents agree.
  EXPECT_NE(refreshTokenKey(*codec.Encrypt(c)), key);
  EXPECT_EQ(refreshTokenKey("not a token").size(), 64u);
}

TEST(RefreshUseStore, GraceThenRefused) {
  core::FakeClock clock;
  RefreshUseStore store(clock);
  // A day ahead, so the end of the token plays no part and the 60 seconds of grace alone decide.
  // Uses at 0, 30 and 60 seconds pass; the one at 61 fails.
  const core::WallTime exp = clock.now() + 24h;
  EXPECT_TRUE(store.Use("k", 60s, exp));
  clock.advance(30s);
  EXPECT_TRUE(store.Use("k", 60s, exp));  // inside the grace: a retry
  clock.advance(30s);
  EXPECT_TRUE(store.Use("k", 60s, exp));  // exactly at the end of the grace
  clock.advance(1s);
  EXPECT_FALSE(store.Use("k", 60s, exp));  // the first use did not move
}

TEST(RefreshUseStore, BoundedWithoutEarlyEviction) {
  core::FakeClock clock;
  // Room for three keys. When live keys fill it, a new one is refused instead of pushing another
  // out, since a forgotten key would let its token be used again.
  RefreshUseStore store(clock, 3);
  EXPECT_TRUE(store.Use("a", 60s, clock.now() + 10s));
  EXPECT_TRUE(store.Use("b", 60s, clock.now() + 1h));
  EXPECT_TRUE(store.Use("c", 60s, clock.now() + 1h));
  EXPECT_FALSE(store.Use("d", 60s, clock.now() + 1h));  // full of live tokens
  EXPECT_EQ(store.size(), 3u);
  clock.advance(11s);  // "a" expired: room for one more
  // No sweep ran in between: Use() itself makes room by dropping what has expired.
  EXPECT_TRUE(store.Use("d", 60s, clock.now() + 1h));
  EXPECT_EQ(store.size(), 3u);
  clock.advance(2h);
  store.sweep();
  EXPECT_EQ(store.size(), 0u);
}

TEST(RevokedFamilyStore, UntilTheFamilyEndsAndBounded) {
  core::FakeClock clock;
  RevokedFamilyStore store(clock, 2);
  EXPECT_FALSE(store.Revoked("a"));
  store.Revoke("a", clock.now() + 1h);
  store.Revoke("ended", clock.now() - 1s);  // its tokens open nowhere anyway
  EXPECT_TRUE(store.Revoked("a"));
  EXPECT_FALSE(store.Revoked("ended"));
  store.Revoke("b", clock.now() + 10min);
  // Full of live families: the one that ends soonest makes room.
  store.Revoke("c", clock.now() + 2h);
  // Ends at that moment: a in 1 hour, b in 10 minutes, c in 2 hours. So b gives way. Unlike
  // RefreshUseStore, this store takes the new entry when full and loses the one with the least
  // time left.
  EXPECT_EQ(store.size(), 2u);
  EXPECT_TRUE(store.Revoked("a"));
  EXPECT_FALSE(store.Revoked("b"));
  EXPECT_TRUE(store.Revoked("c"));
  clock.advance(1h + 1s);
  EXPECT_FALSE(store.Revoked("a"));
  store.sweep();
  EXPECT_EQ(store.size(), 1u);
}

TEST(RefreshUseStore, SweeperRunsAndJoins) {
  core::FakeClock clock;
  auto store = std::make_unique<RefreshUseStore>(clock);
  EXPECT_TRUE(store->Use("k", 1s, clock.now() + 1s));
  clock.advance(2s);
  store->StartSweeper(core::Context::background(), 1ms);
  // The sweeper runs on its own thread, so the test polls, for about two seconds at the least
  // before it gives up.
  for (int i = 0; i < 2000 && store->size() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(store->size(), 0u);
  store.reset();  // stops the sweeper, waiting for a sweep that runs
  auto [ctx, cancel] = core::Context::background().withCancel();
  NonceStore nonces(clock);
  nonces.StartSweeper(ctx, 1h);
  cancel();  // ends the sweeper long before its first tick
}

TEST(RefreshUseStore, ParallelUsesOfOneTokenMeetInTheStore) {
  core::FakeClock clock;
  NonceStore store(clock);
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  // Looking up and marking must be one step: were they two, several of the eight threads could
  // find the code unused. The store here is a NonceStore.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { wins += store.Mark("code", 1min) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

TEST(PKCE, RFC7636Vectors) {
  // RFC 7636, appendix B.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  EXPECT_EQ(s256Challenge(verifier), challenge);
  // An empty method is treated as S256. The verifier with an x added has 44 characters, a valid
  // form, so it fails on the hash. Sending the challenge as its own verifier would pass a plain
  // comparison and is refused here. A blank verifier counts as missing, not as malformed.
  const struct {
    std::string verifier, challenge, method, want;
  } cases[] = {
      {verifier, challenge, "S256", ""},
      {verifier, challenge, "", ""},
      {verifier + "x", challenge, "S256", "invalid code_verifier"},
      {challenge, challenge, "S256", "invalid code_verifier"},
      {verifier, challenge, "plain", "unsupported code_challenge_method"},
      {" ", challenge, "S256", "missing code_verifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verifier + " " + c.method);
    EXPECT_EQ(ValidateCodeVerifier(c.verifier, c.challenge, c.method).text(), c.want);
  }
  EXPECT_EQ(ValidateCodeChallenge("plain", challenge).text(), "unsupported code_challenge_method");
  EXPECT_EQ(ValidateCodeChallenge("S256", "").text(), "missing code_challenge");
  EXPECT_FALSE(ValidateCodeChallenge("", challenge));
}

TEST(PKCE, VerifiersAreFortyThreeToOneHundredTwentyEightUnreservedCharacters) {
  const std::string format =
      R"(invalid code_verifier: it must be 43 to 128 characters of A-Z, a-z, 0-9, "-", ".", "_" and "~")";
  // The cases with a bad character are 43 bytes long, for instance 42 letters and a plus sign, or
  // 41 letters and a two-byte letter. Their length is allowed, so the character is what fails.
  const struct {
    const char* name;
    std::string verifier, want;
  } cases[] = {
      {"43 characters", std::string(43, 'a'), ""},
      {"128 of every kind", std::string(32, 'A') + std::string(32, 'z') + std::string(32, '9') + std::string(8, '-') +
                                std::string(8, '.') + std::string(8, '_') + std::string(8, '~'),
       ""},
      {"42 characters", std::string(42, 'a'), format},
      {"1 character", "a", format},
      {"129 characters", std::string(129, 'a'), format},
      {"a plus sign", std::string(42, 'a') + "+", format},
      {"a slash", std::string(42, 'a') + "/", format},
      {"a blank inside", std::string(21, 'a') + " " + std::string(21, 'a'), format},
      {"a letter outside ASCII", std::string(41, 'a') + "\xC3\xA9", format},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each with its own challenge: only the verifier's form decides.
    EXPECT_EQ(ValidateCodeVerifier(c.verifier, s256Challenge(c.verifier), "S256").text(), c.want);
  }
}

TEST(ErrorRecorder, LabelsAreBounded) {
  std::vector<std::string> lines;
  core::processLogger().setSinkForTest([&lines](std::string_view l) { lines.emplace_back(l); });
  ErrorRecorder rec;
  recordOAuthError(rec, "/oauth/token", "invalid_grant", "code_reused");
  recordOAuthError(rec, "/oauth/token", "invalid_grant", "code_reused");
  // Unknown labels become other, so text chosen by a client cannot create new counters or reach
  // the log line.
  recordOAuthError(rec, "/oauth/<script>", "made_up", "some new reason");
  auto snap = rec.Snapshot();
  std::sort(snap.begin(), snap.end(), [](const auto& a, const auto& b) { return a.Route < b.Route; });
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].Route, "/oauth/other");
  EXPECT_EQ(snap[0].Error, "other");
  EXPECT_EQ(snap[0].Reason, "other");
  EXPECT_EQ(snap[1].Count, 2u);
  // The sink refers to the local vector, so it is detached before that goes away. Counting merges
  // equal errors, but logging does not: two counters, three lines.
  core::processLogger().setSinkForTest(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "telemetry event=oauth_error route=/oauth/token error=invalid_grant reason=code_reused");
}

}  // namespace
}  // namespace velloran::oauth2
