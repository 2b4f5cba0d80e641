// Semantic versions (semver.org 2.0.0): reading "MAJOR.MINOR.PATCH[-PRE][+BUILD]" and ordering by
// precedence. The updater compares the release manifest's version with the running one.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace tulvik {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
  std::string build;                     // metadata after "+"; plays no part in precedence
};

// Reads a version. Fails with "`{text}` is not a semantic version" for anything the standard does not
// allow (leading zeros in numbers, empty identifiers, a leading "v", blanks, ...).
Result<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first, then a pre-release sorts before its release; pre-release identifiers are
// compared one by one (numeric ones as numbers and below alphanumeric ones, those in ASCII order), and
// a shorter list of equal identifiers sorts first. Build metadata is ignored.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace tulvik
