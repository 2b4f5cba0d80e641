/*
 * Parses a version from the right: the build part is cut at the first "+", then the pre-release
 * part at the first "-", and what remains must be three dotted numbers. Each part is checked as it
 * is cut off. Any failure returns one error that quotes the whole input.
 */
#include "config/semver.hpp"

#include <charconv>

#include <fmt/format.h>

namespace tulvik::config {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_number(std::string_view s) { return is_digits(s) && (s.size() == 1 || s[0] != '0'); }

// A value above the uint64_t range makes from_chars set ec, so it is rejected, not wrapped.
bool parse_number(std::string_view s, uint64_t& out) {
  if (!is_number(s)) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Dot-separated identifiers, none empty; numeric ones without leading zeros where `strict_numbers`.
bool valid_identifiers(std::string_view s, bool strict_numbers) {
  for (;;) {
    size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    constexpr std::string_view kAllowed =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-";
    if (id.empty() || id.find_first_not_of(kAllowed) != std::string_view::npos) return false;
    if (strict_numbers && is_digits(id) && !is_number(id)) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  auto invalid = [&] { return fail(fmt::format("invalid version `{}`", text)); };
  SemVer v;
  std::string_view rest = text;
  // The build part must go first since it may hold a "-": "1.0.0+a-b" has no pre-release part.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = rest.substr(plus + 1);
    if (!valid_identifiers(v.build, false)) return invalid();
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = rest.substr(dash + 1);
    if (!valid_identifiers(v.pre, true)) return invalid();
    rest = rest.substr(0, dash);
  }
  size_t dot1 = rest.find('.');
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : rest.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return invalid();
  if (!parse_number(rest.substr(0, dot1), v.major) || !parse_number(rest.substr(dot1 + 1, dot2 - dot1 - 1), v.minor) ||
      !parse_number(rest.substr(dot2 + 1), v.patch)) {
    return invalid();
  }
  return v;
}

}  // namespace tulvik::config
