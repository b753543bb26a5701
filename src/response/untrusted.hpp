// File: response/untrusted.hpp
//
// Defences for text that came from outside sources (registrant records, web
// pages, upstream messages): removing invisible characters, marking results
// as untrusted, and neutral wording of credit notices for clients that must
// not see commercial prompts. Each accepts an absent result (nullptr) and
// then does nothing.
#pragma once

#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "mcp/protocol.hpp"

namespace velloran::response {

// isHiddenCharacter(): control characters other than tab and line feed,
// DEL, bidirectional and zero-width marks, the byte-order mark and tags.
using core::isHiddenCharacter;

// SanitizeUntrustedText(): removes hidden characters from every text item.
// JSON texts are cleaned escape by escape (\u200b, \r, \b, \f are dropped;
// \\u200b, an escaped backslash, stays whole). Items the JSON writer wrote
// without hidden characters (Content::cleanJSON) are left as they are.
void SanitizeUntrustedText(mcp::CallToolResult* result);

// sanitizeText(): the cleaned text, or nothing when nothing was removed.
// An invalid UTF-8 byte is replaced by U+FFFD, so that removing a character
// can never join the bytes around it into a new hidden one.
std::optional<std::string> sanitizeText(std::string_view text);

// MarkUntrusted(): sets `_meta.untrusted` to true.
void MarkUntrusted(mcp::CallToolResult* result);

// NeutralizeCreditNotice(): rewrites the commercial phrases of credit notices.
void NeutralizeCreditNotice(mcp::CallToolResult* result);

}  // namespace velloran::response
