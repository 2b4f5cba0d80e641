#include "config/window_icon.hpp"

#include <array>

namespace tulvik::config {

namespace {

constexpr int kSize = 32;

// Whether pixel (x, y) is part of the mark: inside the disc of radius 15 around the centre and outside
// the "T" (a bar across rows 8 to 11, a stem down columns 14 to 17 to row 23).
constexpr bool in_mark(int x, int y) {
  int dx = 2 * x + 1 - kSize;
  int dy = 2 * y + 1 - kSize;
  bool in_disc = dx * dx + dy * dy <= 30 * 30;
  bool in_bar = y >= 8 && y <= 11 && x >= 8 && x <= 23;
  bool in_stem = y >= 8 && y <= 23 && x >= 14 && x <= 17;
  return in_disc && !in_bar && !in_stem;
}

constexpr std::array<uint8_t, kSize * kSize * 4> kPixels = [] {
  std::array<uint8_t, kSize * kSize * 4> pixels{};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      if (!in_mark(x, y)) continue;
      size_t i = static_cast<size_t>(y * kSize + x) * 4;
      pixels[i] = 0xD9;
      pixels[i + 1] = 0x77;
      pixels[i + 2] = 0x57;
      pixels[i + 3] = 0xFF;
    }
  }
  return pixels;
}();

}  // namespace

WindowIcon default_window_icon() { return {kSize, kSize, kPixels}; }

}  // namespace tulvik::config
