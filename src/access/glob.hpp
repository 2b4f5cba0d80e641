// Glob matching of window and web-view labels: the whole label must match the pattern.
//   "*"      any run of characters, the empty run included
//   "?"      exactly one character
//   "[...]"  one character of the set: single characters and ranges "a-z"; "[!...]" or "[^...]"
//            negates; a "]" right after the opening (or after the negation) is a member; a "["
//            without its closing "]" is an ordinary character
// Every other character, and so a plain label such as "main", matches only itself. Characters are
// Unicode code points of the UTF-8 texts; comparison is case-sensitive.
#pragma once

#include <string_view>

namespace tulvik::access {

bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace tulvik::access
