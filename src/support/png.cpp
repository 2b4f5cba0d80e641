/*
 * Reads the header first to learn the size, then the pixels into a buffer of that size; a failure
 * in either step releases libpng's state and returns its message as the error.
 */
#include "support/png.hpp"

#include <png.h>

#include <string>

namespace tulvik {

Result<Image> decode_png(std::span<const uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  auto failed = [&image] {
    std::string text = std::string("invalid PNG: ") + image.message;
    png_image_free(&image);
    return fail(std::move(text));
  };
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return failed();
  // Must be set before `PNG_IMAGE_SIZE`, which computes the buffer size from the format.
  image.format = PNG_FORMAT_RGBA;
  Image decoded{static_cast<int>(image.width), static_cast<int>(image.height),
                std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) return failed();
  return decoded;
}

}  // namespace tulvik
