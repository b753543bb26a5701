// File: core/crypto.hpp
//
// Hashes, MACs, authenticated encryption and randomness over OpenSSL's
// libcrypto. Byte strings travel as std::string.
//
//   std::string key = core::sha256("secret");            // 32 bytes
//   auto sealed = core::aesGcmSeal(key, plaintext, aad);  // nonce || ciphertext || tag
//   auto opened = core::aesGcmOpen(key, *sealed, aad);    // error when tampered
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velloran::core {

// sha256(): the 32-byte digest.
std::string sha256(std::string_view data);

// sha256Hex(): the 64 lower-case hexadecimal digits of the digest.
std::string sha256Hex(std::string_view data);

// hmacSha256(): the 32-byte MAC of `data` under `key`.
std::string hmacSha256(std::string_view key, std::string_view data);

// hkdfSha256(): `length` bytes of HKDF-SHA256 (RFC 5869) of the secret
// `ikm`, with no salt and `info` as the label that keeps each use's key
// apart from the others'. An error only when the library fails.
Result<std::string> hkdfSha256(std::string_view ikm, std::string_view info, std::size_t length = 32);

// constantTimeEqual(): compares without leaking where the inputs differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// randomBytes(): `n` bytes from the system's cryptographic random source.
Result<std::string> randomBytes(std::size_t n);

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// aesGcmSeal(): AES-256-GCM with a fresh random 12-byte nonce. The result is
// nonce || ciphertext || tag. `key` must be 32 bytes.
Result<std::string> aesGcmSeal(std::string_view key, std::string_view plaintext,
                               std::string_view aad = {});

// aesGcmSealWithNonce(): as aesGcmSeal with a given nonce (for tests).
Result<std::string> aesGcmSealWithNonce(std::string_view key, std::string_view nonce,
                                        std::string_view plaintext, std::string_view aad = {});

// aesGcmOpen(): the plaintext of nonce || ciphertext || tag; an error when
// the input is too short, the key is wrong or anything was changed.
Result<std::string> aesGcmOpen(std::string_view key, std::string_view sealed,
                               std::string_view aad = {});

// errDecrypt(): the error of aesGcmOpen for input that fails authentication.
const Error& errDecrypt();

// uuidV4(): a random version-4 UUID in its 36-character text form.
Result<std::string> uuidV4();

}  // namespace velloran::core
