#include "access/glob.hpp"

#include <string>

#include "url/url_text.hpp"

namespace tulvik::access {

namespace {

// Matches the class that starts at pattern[p] (just after "[") against `c`. Answers the index just
// after the closing "]", or npos when the class is unterminated.
size_t match_class(const std::u32string& pattern, size_t p, char32_t c, bool& matched) {
  bool negated = false;
  if (p < pattern.size() && (pattern[p] == U'!' || pattern[p] == U'^')) {
    negated = true;
    ++p;
  }
  bool found = false;
  bool first = true;
  while (p < pattern.size() && (first || pattern[p] != U']')) {
    first = false;
    char32_t low = pattern[p];
    char32_t high = low;
    if (p + 2 < pattern.size() && pattern[p + 1] == U'-' && pattern[p + 2] != U']') {
      high = pattern[p + 2];
      p += 3;
    } else {
      ++p;
    }
    if (low <= c && c <= high) found = true;
  }
  if (p >= pattern.size()) return std::u32string::npos;
  matched = found != negated;
  return p + 1;
}

}  // namespace

bool glob_match(std::string_view pattern_text, std::string_view text_utf8) {
  const std::u32string pattern = url::decode_utf8(pattern_text);
  const std::u32string text = url::decode_utf8(text_utf8);
  size_t p = 0, t = 0;
  // Where to resume after the last "*": the pattern index after it and the text index it took up to.
  size_t star_p = std::u32string::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char32_t pc = pattern[p];
      if (pc == U'*') {
        star_p = ++p;
        star_t = t;
        continue;
      }
      if (pc == U'?') {
        ++p;
        ++t;
        continue;
      }
      if (pc == U'[') {
        bool matched = false;
        const size_t after = match_class(pattern, p + 1, text[t], matched);
        if (after != std::u32string::npos) {
          if (matched) {
            p = after;
            ++t;
            continue;
          }
        } else if (text[t] == U'[') {
          ++p;
          ++t;
          continue;
        }
      } else if (pc == text[t]) {
        ++p;
        ++t;
        continue;
      }
    }
    if (star_p == std::u32string::npos) return false;
    p = star_p;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

}  // namespace tulvik::access
