// The matcher of regular expressions: runs a compiled program over a text by backtracking, with its
// choice points and register changes on a heap stack, so long inputs cannot exhaust the stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "url/url_regex_program.hpp"

namespace tulvik::url::regex {

// The registers of the first match of `program` in `input`, trying each start position from the
// first (as RegExp exec does for a fresh expression); nothing when there is no match. One call takes
// at most a fixed number of steps and holds a fixed amount of backtracking state, over every start
// position and lookaround together; reaching either bound answers the error "too many backtracking
// steps".
Result<std::optional<std::vector<int64_t>>> find_match(const Regex::Program& program,
                                                      const std::u32string& input);

}  // namespace tulvik::url::regex
