// Semantic versions (semver.org 2.0.0): "MAJOR.MINOR.PATCH", optionally followed by "-" and
// dot-separated pre-release identifiers and by "+" and dot-separated build identifiers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tulvik::config {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // "" when there is no pre-release part
  std::string build;  // "" when there is no build metadata

  bool operator==(const SemVer&) const = default;
};

// Fails with "invalid version `{text}`" for anything but a well-formed version: numbers without
// leading zeros, identifiers of ASCII letters, digits and "-", none empty, numeric pre-release
// identifiers without leading zeros.
Result<SemVer> parse_semver(std::string_view text);

}  // namespace tulvik::config
