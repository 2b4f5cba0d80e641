/*
 * Splits input into views that share the caller's buffer, and aborts the process on a broken
 * invariant.
 */
#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>

namespace tulvik::fuzz {

std::vector<std::string_view> split(std::string_view text, char sep, size_t max_parts) {
  std::vector<std::string_view> parts;
  for (;;) {
    // Once one part is left, the search stops: "a,b,c" with max_parts 2 gives "a" and "b,c".
    size_t end = parts.size() + 1 < max_parts ? text.find(sep) : std::string_view::npos;
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

void check(bool holds, std::string_view what, std::string_view detail, std::string_view detail2) {
  if (holds) return;
  // The precision bounds the print, as a string_view need not end in a null.
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  for (std::string_view text : {detail, detail2}) {
    if (!text.empty()) std::fprintf(stderr, "  `%.*s`\n", static_cast<int>(text.size()), text.data());
  }
  std::abort();
}

}  // namespace tulvik::fuzz
