// JSON nested deeper than the program reads, for tests of that limit. Copying or comparing such a value
// recurses once per level, so these are built, and must be passed on, by moves only.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace tulvik::testing {

// `depth` arrays, one inside the other, the innermost empty: nested `depth` levels deep.
nlohmann::json nested_arrays(size_t depth);

// The text of the same.
std::string nested_arrays_text(size_t depth);

}  // namespace tulvik::testing
