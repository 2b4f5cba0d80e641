// What the fuzz targets share: the input as text, its lines, and the check of an invariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tulvik::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The parts of `text` between the separator `sep`, at most `max_parts` of them (the last one then holds
// the rest of the text, separators included); a text without the separator is one part.
std::vector<std::string_view> split(std::string_view text, char sep, size_t max_parts = SIZE_MAX);

// Stops the run (libFuzzer then saves the input as a crash) when `holds` is false, printing what was
// expected and the texts that show it.
void check(bool holds, std::string_view what, std::string_view detail = {}, std::string_view detail2 = {});

}  // namespace tulvik::fuzz
