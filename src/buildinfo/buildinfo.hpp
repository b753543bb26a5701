// File: buildinfo/buildinfo.hpp
//
// What the build recorded about the source it was built from. The values
// are written into a generated source file by every build (cmake/build_info.cmake).
#pragma once

#include <string_view>

namespace velloran::buildinfo {

// revision(): the full source revision; empty when unknown.
std::string_view revision();
// modified(): the working tree had uncommitted changes.
bool modified();

}  // namespace velloran::buildinfo
