// The parser of the regular-expression matcher: pattern text, as the "v" flag reads it, to a syntax
// tree whose character classes are already resolved to sets of code points.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "url/url_regex_charset.hpp"

namespace tulvik::url::regex {

// The upper bound of a repeat that has none.
constexpr uint32_t kInfinity = std::numeric_limits<uint32_t>::max();

struct Node;
using NodePtr = std::unique_ptr<Node>;

struct Node {
  enum class Kind {
    kEmpty, kChar, kAny, kClass, kSequence, kAlternation, kGroup, kBackref, kNamedBackref,
    kStart, kEnd, kWordBoundary, kNotWordBoundary, kLook, kRepeat,
  };
  Kind kind = Kind::kEmpty;
  char32_t c = 0;
  size_t class_index = 0;
  std::vector<NodePtr> children;
  int capture = 0;  // group number of a capturing group or backreference; 0 for none
  std::string name;  // a named backreference
  bool ahead = true;  // lookaround direction
  bool negative = false;
  uint32_t min = 0, max = 0;
  bool greedy = true;
  int first_capture = 0, last_capture = 0;  // groups inside a repeat, [first, last)
};

// How parsing and compiling fail, thrown and caught inside this module: a syntax error with its
// reason, or nesting past the bound.
struct SyntaxError {
  std::string reason;
};

struct TooDeeplyNested {};

struct SyntaxTree {
  NodePtr root;
  std::vector<CharSet> classes;  // the sets that kClass nodes index
  int groups = 0;  // capturing groups, numbered 1 to `groups`
  std::vector<std::pair<std::string, int>> names;  // named groups with their numbers

  // The number of the group called `name`; 0 when there is none.
  int group_named(const std::string& name) const;
};

// Parses `pattern`. With `ignore_case` characters are folded and classes closed over case. Throws
// SyntaxError, or TooDeeplyNested when groups, lookarounds and classes nest past a fixed depth: the
// tree is never deeper than that, so walking it recursively stays within any thread's stack.
SyntaxTree parse_regex(std::u32string pattern, bool ignore_case);

}  // namespace tulvik::url::regex
