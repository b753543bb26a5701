// File: utils/utils.hpp
//
// Small shared helpers: picking the first configured value, the one
// error-wrapping function.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velloran::utils {

// FirstNonEmpty(): the first candidate whose trimmed form is not empty,
// returned as given (untrimmed); empty when there is none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> candidates);

// Wrap(): none for none; otherwise message + ": " + the error's text, still
// wrapping the error.
using core::Wrap;

}  // namespace velloran::utils
