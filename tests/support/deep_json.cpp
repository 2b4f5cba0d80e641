/*
 * Wraps JSON arrays from the innermost outwards, and writes the matching bracket text directly.
 */
#include "support/deep_json.hpp"

#include <utility>

namespace tulvik::testing {

nlohmann::json nested_arrays(size_t depth) {
  nlohmann::json value = nlohmann::json::array();
  // Starts at 1 because the innermost array is already one level.
  for (size_t level = 1; level < depth; ++level) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

std::string nested_arrays_text(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace tulvik::testing
