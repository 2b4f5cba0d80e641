/*
 * Turns a version text into numbers and identifiers, and orders two such records. Parsing cuts the
 * text from the back: first the build part, then the pre-release part, then the three numbers,
 * checking each on the way. The comparison relies on those checks, above all on numeric
 * identifiers having no leading zeros.
 */
#include "support/semver.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tulvik {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// A numeric part: digits only, no leading zero unless it is "0", and within 64 bits.
bool read_number(std::string_view s, uint64_t& out) {
  if (s.empty() || !is_numeric(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // `from_chars` reports a value past 64 bits as an error, so 18446744073709551616 is refused.
  return ec == std::errc() && end == s.data() + s.size();
}

// Splits `s` at each `sep`; an empty `s` gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The flag is set for pre-release identifiers only: "1.0.0-01" is refused, "1.0.0+01" is accepted.
bool valid_identifiers(const std::vector<std::string_view>& ids, bool numeric_without_leading_zero) {
  for (std::string_view id : ids) {
    if (id.empty()) return false;
    for (char c : id) {
      if (!is_identifier_char(c)) return false;
    }
    if (numeric_without_leading_zero && is_numeric(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// Numeric identifiers are compared as text, so they may exceed 64 bits: "9" sorts before "10"
// because its length 1 is less than 2.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_num = is_numeric(a);
  bool b_num = is_numeric(b);
  if (a_num && b_num) {
    // Without leading zeros, a longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  Error invalid = fail(fmt::format("`{}` is not a semantic version", text));
  SemVer v;
  std::string_view rest = text;
  // The build part is cut off first because it may itself contain "-", as in "1.0.0+a-b", which
  // has no pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    if (!valid_identifiers(split(build, '.'), false)) return invalid;
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first "-" separates; later ones belong to the identifiers, so "1.0.0-x-y" has the
  // single identifier "x-y".
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    auto ids = split(rest.substr(dash + 1), '.');
    if (!valid_identifiers(ids, true)) return invalid;
    v.pre_release.assign(ids.begin(), ids.end());
    rest = rest.substr(0, dash);
  }
  auto numbers = split(rest, '.');
  if (numbers.size() != 3 || !read_number(numbers[0], v.major) || !read_number(numbers[1], v.minor) ||
      !read_number(numbers[2], v.patch)) {
    return invalid;
  }
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  bool a_release = a.pre_release.empty();
  bool b_release = b.pre_release.empty();
  // `false` sorts before `true`, so the side that has a pre-release is the lesser one, and two
  // releases are equal.
  if (a_release || b_release) return a_release <=> b_release;
  size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace tulvik
