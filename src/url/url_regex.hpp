// The regular-expression matcher behind URL patterns: ECMAScript regular expressions as compiled
// with the "v" flag (and "vi" for case-insensitive matching), which is what URL patterns generate
// and what their custom groups are written in.
//
// Supported: alternation; groups (capturing, non-capturing, named); lookahead and lookbehind;
// greedy and lazy quantifiers (* + ? {n} {n,} {n,m}); ^ $ \b \B; "." (any code point but a line
// terminator); classes with ranges, nested classes, negation, "&&" intersection and "--"
// subtraction; \d \D \s \S \w \W; Unicode property escapes of code points (\p{…}, \P{…});
// \t \n \v \f \r \cX \0 \xHH \uHHHH \u{H…} and escaped syntax characters; backreferences \N and
// \k<name>. Properties of strings (\p{RGI_Emoji}) and class strings (\q) are not supported and
// fail to compile.
//
// Matching works on code points and keeps its backtracking state on the heap, so long inputs cannot
// exhaust the stack. Groups, lookarounds and classes nest only to a fixed depth, and one match takes
// at most a fixed number of steps (instructions run plus code points consumed by repeats; millions,
// far more than URL-sized inputs need unless a pattern backtracks without end) and holds a fixed
// amount of backtracking state, so a pathological pattern fails instead of running for minutes or
// filling memory. No exception leaves this module.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace tulvik::url {

class Regex {
 public:
  // Compiles `pattern`; a syntax error answers "invalid regular expression: <reason>", nesting past
  // the bound "too deeply nested".
  static Result<Regex> compile(std::string_view pattern, bool ignore_case);

  // The first match of the expression in `input` (searching from the start, as RegExp exec does
  // for a fresh expression): the text of each capturing group, 1 to N, absent where a group took
  // no part. Nothing when there is no match. A match that runs out of steps is neither: it answers
  // the error "too many backtracking steps".
  using Captures = std::vector<std::optional<std::string>>;
  Result<std::optional<Captures>> exec(std::string_view input) const;

  size_t group_count() const;

  struct Program;

 private:
  explicit Regex(std::shared_ptr<const Program> program);
  std::shared_ptr<const Program> program_;
};

}  // namespace tulvik::url
