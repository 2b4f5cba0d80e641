// Sets of code points: the range arithmetic behind character classes.
#include "url/url_regex_charset.hpp"

#include <algorithm>

#include <unicode/uchar.h>

#include "url/url_regex_property.hpp"

namespace tulvik::url::regex {

char32_t fold_case(char32_t c) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

void CharSet::add(const CharSet& other) {
  ranges.insert(ranges.end(), other.ranges.begin(), other.ranges.end());
  normalize();
}

void CharSet::normalize() {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<char32_t, char32_t>> merged;
  for (const auto& r : ranges) {
    // The added 1 also joins ranges that merely touch: a-c and d-f become a-f.
    if (!merged.empty() && r.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  ranges = std::move(merged);
}

// Finds the first range starting after c; the one before it is the only range that can hold c.
// This needs the ranges sorted and disjoint.
bool CharSet::contains(char32_t c) const {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(c, kMaxCodePoint));
  return it != ranges.begin() && std::prev(it)->second >= c;
}

// Emits the gaps between ranges, so they must be normalized. If the last range ends at
// kMaxCodePoint, next passes it and no final gap is added. An empty set gives the full range.
CharSet CharSet::complement() const {
  CharSet out;
  char32_t next = 0;
  for (const auto& r : ranges) {
    if (r.first > next) out.ranges.emplace_back(next, r.first - 1);
    next = r.second + 1;
  }
  if (next <= kMaxCodePoint) out.ranges.emplace_back(next, kMaxCodePoint);
  return out;
}

CharSet CharSet::intersect(const CharSet& other) const {
  CharSet out;
  for (const auto& a : ranges) {
    for (const auto& b : other.ranges) {
      const char32_t lo = std::max(a.first, b.first);
      const char32_t hi = std::min(a.second, b.second);
      if (lo <= hi) out.ranges.emplace_back(lo, hi);
    }
  }
  out.normalize();
  return out;
}

// The variants go through add(), which merges them with the existing members and restores the
// normalized form.
void CharSet::close_over_case() { add(CharSet{url::close_over_case(ranges)}); }

}  // namespace tulvik::url::regex
