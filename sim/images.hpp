// File: sim/images.hpp
//
// Small, valid images for the screenshot service: a solid-colour PNG, a
// grey baseline JPEG and a one-page PDF, each derived from the captured URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velloran::sim {

// pngImage(): a `width` x `height` PNG filled with `rgb` (0xRRGGBB).
std::string pngImage(int width, int height, std::uint32_t rgb);

// jpegImage(): an 8x8 grey baseline JPEG.
std::string jpegImage();

// pdfDocument(): a one-page PDF that names `url`.
std::string pdfDocument(std::string_view url);

}  // namespace velloran::sim
