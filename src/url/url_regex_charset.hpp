// Sets of code points for the regular-expression matcher, and the case folding it compares with when
// case does not matter.
#pragma once

#include <utility>
#include <vector>

namespace tulvik::url::regex {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

// Simple case folding (Unicode CaseFolding.txt, statuses C and S), as the "u" and "v" flags use.
char32_t fold_case(char32_t c);

// A set of code points as sorted, disjoint, non-adjacent ranges.
struct CharSet {
  std::vector<std::pair<char32_t, char32_t>> ranges;

  void add(const CharSet& other);
  // Brings `ranges`, in any order and overlapping, into the form above.
  void normalize();
  bool contains(char32_t c) const;
  CharSet complement() const;
  CharSet intersect(const CharSet& other) const;
  // Adds every code point that is a case variant of a member, so that membership no longer
  // depends on case.
  void close_over_case();
};

}  // namespace tulvik::url::regex
