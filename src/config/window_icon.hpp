// The default window icon: the icon of every window that sets none of its own.
#pragma once

#include <cstdint>
#include <span>

namespace tulvik::config {

struct WindowIcon {
  int width;
  int height;
  std::span<const uint8_t> rgba;  // width * height pixels of four bytes, rows top to bottom; constant data
};

// 32 by 32: a disc in the brand colour #D97757 with a "T" cut out of it, on transparent.
WindowIcon default_window_icon();

}  // namespace tulvik::config
