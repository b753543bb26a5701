/*
 * Checks the byte-level helpers: base64, digests, key derivation, authenticated encryption, UUIDs
 * and string trimming. Fixed vectors pin the output where it is determined; where it is random,
 * the tests check shape or a round trip instead.
 */
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/hex.hpp"
#include "core/crypto.hpp"
#include "core/strings.hpp"

namespace velloran::core {
namespace {

TEST(Base64, FourForms) {
  // The bits split into 62, 63, 60 and 1. The first two are the values whose characters differ
  // between the alphabets, hence "+/8B" against "-_8B".
  const std::string data("\xfb\xff\x01", 3);
  EXPECT_EQ(base64Encode(data, Base64::Std), "+/8B");
  EXPECT_EQ(base64Encode(data, Base64::Url), "-_8B");
  EXPECT_EQ(base64Encode("ab", Base64::Std), "YWI=");
  EXPECT_EQ(base64Encode("ab", Base64::RawStd), "YWI");
  EXPECT_EQ(base64Encode("a", Base64::RawUrl), "YQ");
  for (auto form : {Base64::Std, Base64::RawStd, Base64::Url, Base64::RawUrl}) {
    // The explicit length keeps the leading NUL byte, which would otherwise end the string at
    // once.
    for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\xfe", 3)}) {
      auto back = base64Decode(base64Encode(s, form), form);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, s);
    }
  }
  EXPECT_FALSE(base64Decode("YWI", Base64::Std).ok());     // padding missing
  EXPECT_FALSE(base64Decode("YWI=", Base64::RawStd).ok());  // padding not allowed
  EXPECT_FALSE(base64Decode("-_8B", Base64::Std).ok());     // wrong alphabet
  // J is 9, binary 001001, and its last two bits belong to no output byte. They must be zero, as
  // in I, which is 8.
  EXPECT_FALSE(base64Decode("YWJ=", Base64::Std).ok());     // stray bits
}

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexEncode(hmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

// RFC 5869 test case 3 (no salt, no info), and a label that changes the key.
TEST(Crypto, HkdfSha256) {
  auto okm = hkdfSha256(std::string(22, '\x0b'), "", 42);
  ASSERT_TRUE(okm.ok());
  EXPECT_EQ(hexEncode(*okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  auto a = hkdfSha256("secret", "label a"), b = hkdfSha256("secret", "label b");
  ASSERT_TRUE(a.ok() && b.ok());
  // Without a length argument the result is 32 bytes.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, sha256("secret"));
  EXPECT_TRUE(hkdfSha256("", "label a"));  // an empty secret derives too (a disabled facade)
}

TEST(Crypto, AesGcmRoundTripAndTamper) {
  const std::string key = sha256("secret");
  auto sealed = aesGcmSeal(key, "hello", "aad");
  ASSERT_TRUE(sealed.ok());
  // GCM does not pad, so the 5 bytes of "hello" stay 5 between nonce and tag.
  EXPECT_EQ(sealed->size(), kGcmNonceSize + 5 + kGcmTagSize);
  auto opened = aesGcmOpen(key, *sealed, "aad");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "hello");

  // Flipping one bit in each byte in turn covers nonce, ciphertext and tag; all must fail with the
  // same error.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    std::string bad = *sealed;
    bad[i] = static_cast<char>(bad[i] ^ 1);
    EXPECT_EQ(aesGcmOpen(key, bad, "aad").error(), errDecrypt()) << "byte " << i;
  }
  EXPECT_EQ(aesGcmOpen(key, *sealed, "other").error(), errDecrypt());
  EXPECT_EQ(aesGcmOpen(sha256("other"), *sealed, "aad").error(), errDecrypt());
  EXPECT_EQ(aesGcmOpen(key, sealed->substr(0, 20), "aad").error(), errDecrypt());
  // Five bytes is not an AES key size, so sealing has to fail.
  EXPECT_FALSE(aesGcmSeal("short", "x").ok());
}

TEST(Crypto, UuidV4Shape) {
  auto id = uuidV4();
  ASSERT_TRUE(id.ok());
  ASSERT_EQ(id->size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 holds the version digit and index 19 the variant.
  EXPECT_EQ((*id)[14], '4');
  EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
}

TEST(Strings, TrimUnicodeSpace) {
  EXPECT_EQ(trimSpace(" \t\nx y\r\n"), "x y");
  // These spaces take several bytes in UTF-8, so trimming has to work on whole code points.
  EXPECT_EQ(trimSpace("\u00a0\u3000x\u2009"), "x");
  EXPECT_EQ(trimSpace("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  // There is one piece more than there are separators, so even an empty text gives one empty
  // piece.
  EXPECT_EQ(split("", ','), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace velloran::core
