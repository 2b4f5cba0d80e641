// The compiler of the regular-expression matcher: a syntax tree to the program that the matcher runs.
#pragma once

#include "url/url_regex_parser.hpp"
#include "url/url_regex_program.hpp"

namespace tulvik::url::regex {

// The program of `tree`, matching without case when `ignore_case`. It saves the whole match in
// registers 0 and 1 and ends in kMatch. Throws SyntaxError for a named backreference to a group that
// does not exist.
Regex::Program compile_program(SyntaxTree tree, bool ignore_case);

}  // namespace tulvik::url::regex
