// File: ui/embedded.hpp
//
// The view files as built into the binary (see cmake/embed_views.cmake): the
// file name under assets/ui/ and its text, shared parts already inlined.
#pragma once

#include <string_view>
#include <vector>

namespace velloran::ui {

struct EmbeddedFile {
  std::string_view file;
  std::string_view text;
};

const std::vector<EmbeddedFile>& embeddedViews();

}  // namespace velloran::ui
