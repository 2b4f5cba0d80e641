// Loads a Web Platform Tests JSON table from tests/data/.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tulvik::testing {

// The table tests/data/<name>, parsed. The tables' strings are JavaScript strings: an unpaired
// surrogate escape in them stands for what a scalar-value string holds in its place, U+FFFD.
nlohmann::json load_wpt_table(const std::string& name);

}  // namespace tulvik::testing
