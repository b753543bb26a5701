// File: core/json_decode.hpp
//
// How the server reads JSON that comes from outside (upstream answers and
// error bodies, tool results it checks): the one nesting limit every such
// parse uses.
#pragma once

#include <cstddef>

namespace velloran::core {

// kMaxJsonDepth: the nesting limit of every parse of outside JSON; a pass
// that only checks JSON never uses a smaller one than the decoder.
inline constexpr std::size_t kMaxJsonDepth = 1000;

}  // namespace velloran::core
