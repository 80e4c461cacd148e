#pragma once

#include <cstdint>

#include "platform/core/value.h"

namespace draviton {

// A picture for the device's printer: 8-bit RGBA pixels, row by row.
struct OrvikImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    vplatform::Bytes rgba;  // width * height * 4 bytes

    bool isValid() const { return width > 0 && height > 0 && rgba.size() == std::size_t{width} * height * 4; }
    // A PNG file of the picture (stored deflate blocks: the device inflates any valid stream).
    vplatform::Bytes pngRepresentation() const;
};

}  // namespace draviton
