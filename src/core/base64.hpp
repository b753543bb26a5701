// File: core/base64.hpp
//
// Base64 in the standard and URL-safe alphabets, with and without padding,
// and hexadecimal. Decoding is strict: a character outside the alphabet,
// wrong padding or stray bits give an error.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velloran::core {

enum class Base64 { Std, RawStd, Url, RawUrl };  // Raw: no padding

std::string base64Encode(std::string_view data, Base64 form = Base64::Std);
Result<std::string> base64Decode(std::string_view text, Base64 form = Base64::Std);

}  // namespace velloran::core
