// File: pagination/page_token.hpp
//
// Page tokens: the opaque "next_page_token" that paged tools hand out and
// take back. A token carries everything a walk needs to continue (offset,
// page size, upstream cursor, page number) plus the scope of the query that
// issued it, signed with an HMAC-SHA-256 under the process key
// (page_token_key.hpp). Nothing is kept on the server between calls.
//
//   const std::string scope = pagination::NewScope("whois_history", {domain, filters});
//   std::string next = pagination::GenerateTokenFrom(scope, {.Start = 100, .Limit = 100});
//   auto token = pagination::ParseToken(next, scope);  // or an error naming the refusal
//   if (!token) return core::Wrap("invalid next_page_token", token.error(), core::Category::BadArguments);
//
// Text form: standard Base64 of the compact JSON
// {"start":..,"limit":..[,"cursor":..][,"page":..][,"scope":..],"checksum":..}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace velloran::pagination {

struct Token {
  std::int64_t Start = 0;  // offset of the page's first row in the tool's current list
  std::int64_t Limit = 0;  // page size, fixed by the first call of a walk
  std::string Cursor{};    // upstream cursor of the batch the page belongs to; "" when none
  std::int64_t Page = 0;   // page number the next page reports; 0 when unused
  std::string Scope{};     // scope of the issuing query (NewScope)
  std::string Checksum{};  // Base64 of the first 8 bytes of the MAC over the other fields

  // Token::String(): the text form with the current field values (the
  // checksum is not recomputed).
  std::string String() const;
};

// NewScope(): tool + ":" + 32 hex digits of a SHA-256 over the length-prefixed
// parts, so ["ab","c"] and ["a","bc"] give different scopes.
std::string NewScope(std::string_view tool, const std::vector<std::string>& parts);

// GenerateTokenFrom(): the text form of `token` with `scope` and a fresh
// checksum; empty when there is no key (the caller then leaves the token out).
std::string GenerateTokenFrom(std::string_view scope, Token token);

// ParseToken(): the token behind `text`, verified and checked against the
// `expected` scope. Errors carry the refusal messages a model can act on
// ("invalid checksum", "this token was issued by subdomain_lookup, not this
// tool; ...", "invalid token values"); an empty `expected` refuses every token.
core::Result<Token> ParseToken(std::string_view text, std::string_view expected);

// verifyToken(): decoding and signature check only, without scope and ranges.
core::Result<Token> verifyToken(std::string_view text);

// scopeRefusal(): the refusal for a token of scope `got` presented where
// `expected` was wanted.
core::Error scopeRefusal(std::string_view got, std::string_view expected);

// The refusals with a fixed text, as sentinels (core::is finds them under the
// "invalid next_page_token" wrapping of the tools).
const core::Error& errSignerNotInitialized();  // "pagination signer not initialized"
const core::Error& errInvalidBase64();         // "invalid base64 encoding"
const core::Error& errInvalidJSON();           // "invalid JSON format"
const core::Error& errInvalidChecksum();       // "invalid checksum"
const core::Error& errInvalidTokenValues();    // "invalid token values"

// calculateChecksumWithKey(): the checksum text of `t` under `key`.
std::string calculateChecksumWithKey(const Token& t, std::string_view key);

}  // namespace velloran::pagination
