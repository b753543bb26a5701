// File: oauth2/api_key.hpp
//
// What makes a text usable as an API key, wherever one enters the server:
// pasted on the authorization page, found inside an access token, or sent
// raw as a bearer. A key ends up in an upstream header, so a key with white
// space or a control character (a CR/LF above all) is refused where it
// enters, never passed on.
//
//   if (key.size() < oauth2::kMinAPIKeyLength || oauth2::containsWhitespaceOrControl(key)) ...refuse;
#pragma once

#include <cstddef>
#include <string_view>

namespace velloran::oauth2 {

// The shortest key accepted.
inline constexpr std::size_t kMinAPIKeyLength = 32;

// containsWhitespaceOrControl(): any Unicode white space (the White_Space
// property) or control character (U+0000 to U+001F, U+007F to U+009F);
// invalid UTF-8 counts as U+FFFD, which is neither.
bool containsWhitespaceOrControl(std::string_view text);

}  // namespace velloran::oauth2
