// Unicode sets for regular expressions: the code points of a property escape (\p{…}) as the "v"
// flag reads it, and the case closure of a class. A property is a General_Category value, a
// binary property from the table regular expressions accept, or Name=Value with
// General_Category, Script or Script_Extensions (long or short names, spelt exactly).
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tulvik::url {

using CodePointRanges = std::vector<std::pair<char32_t, char32_t>>;

// The ranges of the property `name` (with `value`, or alone when `value` is empty); nothing when
// regular expressions do not know the property or the value.
std::optional<CodePointRanges> unicode_property_ranges(std::string_view name,
                                                      std::string_view value);

// `ranges` with every code point added that is a case variant of one in them, so that membership
// no longer depends on case.
CodePointRanges close_over_case(const CodePointRanges& ranges);

}  // namespace tulvik::url
