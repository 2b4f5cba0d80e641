// PNG decoding into plain pixels (libpng's simplified reader).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/result.hpp"

namespace tulvik {

// An image of four bytes a pixel (red, green, blue, alpha; 8 bits each, not premultiplied), rows top to
// bottom without padding: `rgba` holds width * height * 4 bytes.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// Decodes a PNG file of any colour type and depth into RGBA. Errors: "invalid PNG: {libpng's text}".
Result<Image> decode_png(std::span<const uint8_t> bytes);

}  // namespace tulvik
