/*
 * Wraps OpenSSL's libcrypto so that callers pass and receive plain byte strings, with failures of
 * key derivation, randomness and encryption returned as errors. Sealing draws a nonce from
 * randomBytes and hands it to aesGcmSealWithNonce, which puts it in front of the ciphertext and
 * tag. aesGcmOpen cuts the same layout apart again, so the two must change together. Smart
 * pointers free the OpenSSL contexts on every return path.
 */
#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

#include "core/hex.hpp"
#include "core/no_destructor.hpp"

namespace velloran::core {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Error invalidKeySize() { return Error::New("crypto/aes: invalid key size, want 32 bytes"); }

}  // namespace

const Error& errDecrypt() {
  // Built once and shared, because is() matches sentinels by node identity: a second Error::New
  // with the same text would not compare equal.
  static const NoDestructor<Error> e(Error::New("cipher: message authentication failed"));
  return *e;
}

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(bytes(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

std::string hmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

Result<std::string> hkdfSha256(std::string_view ikm, std::string_view info, std::size_t length) {
  const auto fail = [] { return Error::New("hkdf-sha256 failed"); };
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
  if (!kdf) return fail();
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> kctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!kctx) return fail();
  char digest[] = "SHA256";
  // The parameters only read the buffers; OpenSSL's signature wants them mutable.
  std::string key(ikm), label(info);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digest, 0),
      OSSL_PARAM_construct_octet_string("key", key.data(), key.size()),
      OSSL_PARAM_construct_octet_string("info", label.data(), label.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  if (EVP_KDF_derive(kctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
    // The local copy of the secret is wiped on both ways out, so it does not linger in freed
    // memory.
    OPENSSL_cleanse(key.data(), key.size());
    return fail();
  }
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match first;
  // only the contents are compared in constant time.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Error::New("crypto/rand: the random source failed");
  }
  return out;
}

Result<std::string> aesGcmSealWithNonce(std::string_view key, std::string_view nonce,
                                        std::string_view plaintext, std::string_view aad) {
  if (key.size() != 32) return invalidKeySize();
  if (nonce.size() != kGcmNonceSize) return Error::New("cipher: incorrect nonce length given to GCM");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error::New("cipher: out of memory");
  std::string out(nonce);
  // Room for all three parts: 5 bytes of plaintext give 12 + 5 + 16 = 33, with ciphertext from
  // offset 12 and the tag from offset 17.
  out.resize(kGcmNonceSize + plaintext.size() + kGcmTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kGcmNonceSize;
  int len = 0;
  // The order is fixed by the EVP interface: additional data goes in first with a null output,
  // then the plaintext, and the tag can be read only after the final call. GCM ciphertext is as
  // long as its plaintext, so the tag belongs at dst + plaintext.size().
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                          dst + plaintext.size()) != 1) {
    return Error::New("cipher: encryption failed");
  }
  return out;
}

Result<std::string> aesGcmSeal(std::string_view key, std::string_view plaintext,
                               std::string_view aad) {
  auto nonce = randomBytes(kGcmNonceSize);
  if (!nonce) return nonce.error();
  return aesGcmSealWithNonce(key, *nonce, plaintext, aad);
}

Result<std::string> aesGcmOpen(std::string_view key, std::string_view sealed,
                               std::string_view aad) {
  if (key.size() != 32) return invalidKeySize();
  // At least 28 bytes are needed, which also keeps the subtraction below from wrapping; exactly 28
  // is a sealed empty plaintext.
  if (sealed.size() < kGcmNonceSize + kGcmTagSize) return errDecrypt();
  const std::string_view nonce = sealed.substr(0, kGcmNonceSize);
  const std::string_view body = sealed.substr(kGcmNonceSize, sealed.size() - kGcmNonceSize - kGcmTagSize);
  // Copied because the control call takes a mutable pointer, while `sealed` is a read-only view.
  std::string tag(sealed.substr(sealed.size() - kGcmTagSize));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error::New("cipher: out of memory");
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The tag must be set before the final call, which is where it is checked. Until that succeeds
  // the bytes in `out` are unauthenticated, so they are returned only afterwards.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, bytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &len) != 1) {
    return errDecrypt();
  }
  return out;
}

Result<std::string> uuidV4() {
  auto b = randomBytes(16);
  if (!b) return b.error();
  std::string& r = *b;
  // The high half of byte 6 becomes the version, 4 (0xAB turns into 0x4B), and the top two bits of
  // byte 8 become the variant, binary 10 (0xFF turns into 0xBF).
  r[6] = static_cast<char>((static_cast<unsigned char>(r[6]) & 0x0F) | 0x40);
  r[8] = static_cast<char>((static_cast<unsigned char>(r[8]) & 0x3F) | 0x80);
  const std::string h = hexEncode(r);
  // The 32 digits are cut 8-4-4-4-12; with four dashes that makes 36 characters.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

}  // namespace velloran::core
