// scripts/release, run as a user runs it, for the tests of the releases it makes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tulvik::testing {

struct ReleaseRun {
  std::optional<int> code;  // none when it did not end by itself
  std::string out;          // standard output
  std::string err;          // standard error
};

// Runs scripts/release with `args`, with `env` set over this process's environment, to its end.
ReleaseRun run_release_script(const std::vector<std::string>& args,
                              std::vector<std::pair<std::string, std::string>> env = {});

}  // namespace tulvik::testing
