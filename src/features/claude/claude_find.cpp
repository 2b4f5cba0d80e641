// find_claude: the search for the Claude Code executable, one log line per step so that the daily log
// shows why a run did or did not find the tool. Candidates are returned exactly as formed (not made
// absolute, links not resolved); "exists" means the path's metadata can be read, so a folder counts.

#include <array>
#include <cstdlib>
#include <system_error>

#include "features/claude/claude.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace tulvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExtensionPrefix = "anthropic.claude-code-";

// The tool-kit publishes its bundled binary in one package per platform: this build's.
#if defined(__aarch64__)
constexpr std::string_view kSdkPlatform = "linux-arm64";
#else
constexpr std::string_view kSdkPlatform = "linux-x64";
#endif

// Under the home folder, with the platform in place of the braces.
constexpr std::array<std::string_view, 2> kSdkCopies = {
    "AI_Projects/tulvik-ai/node_modules/@anthropic-ai/claude-agent-sdk-{}/claude",
    ".npm-global/lib/node_modules/@anthropic-ai/claude-agent-sdk-{}/claude",
};

// Links are followed; a path whose metadata cannot be read does not exist.
bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::string display(const fs::path& path) { return utf8_lossy(path.native()); }

std::optional<fs::path> from_environment() {
  const char* value = std::getenv("TULVIK_CLAUDE_PATH");
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  logf("[find_claude] env TULVIK_CLAUDE_PATH={}", value);
  fs::path path(value);
  if (path_exists(path)) return path;
  log_line("[find_claude] env path does not exist");
  return std::nullopt;
}

std::optional<fs::path> from_search_path() {
  auto found = platform::find_executable("claude");
  if (found) {
    logf("[find_claude] found via PATH: {}", display(*found));
  } else {
    log_line("[find_claude] not in PATH");
  }
  return found;
}

std::optional<fs::path> from_known_locations() {
  std::vector<fs::path> candidates;
  if (auto home = platform::profile_dir()) {
    candidates.push_back(*home / ".claude" / "bin" / "claude");
    candidates.push_back(*home / ".local" / "bin" / "claude");
  }
  // npm's global prefix in the user's data folder keeps its commands in bin/.
  if (auto roaming = platform::roaming_data_dir()) candidates.push_back(*roaming / "npm" / "bin" / "claude");
  for (const fs::path& candidate : candidates) {
    if (path_exists(candidate)) {
      logf("[find_claude] found at known location: {}", display(candidate));
      return candidate;
    }
  }
  log_line("[find_claude] none of the known install paths exist");
  return std::nullopt;
}

// The VS Code extension's bundled binary, in the order the folder lists its entries: the first
// extension version whose own binary exists wins.
std::optional<fs::path> from_editor_extensions(const fs::path& home) {
  fs::path folder = home / ".vscode/extensions";
  logf("[find_claude] scanning {}", display(folder));
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    logf("[find_claude] read_dir {} failed: {}", display(folder), os_error_text(error.value()));
    return std::nullopt;
  }
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::string name = it->path().filename().native();
    if (!is_valid_utf8(name) || !name.starts_with(kExtensionPrefix)) continue;
    fs::path candidate = it->path() / "resources/native-binary/claude";
    logf("[find_claude] candidate VS Code ext: {}", display(candidate));
    if (path_exists(candidate)) return candidate;
  }
  log_line("[find_claude] no anthropic.claude-code-* ext found");
  return std::nullopt;
}

std::optional<fs::path> from_sdk_copies(const fs::path& home) {
  for (std::string_view pattern : kSdkCopies) {
    fs::path candidate = home / fmt::format(fmt::runtime(pattern), kSdkPlatform);
    logf("[find_claude] candidate SDK bundled: {}", display(candidate));
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> search() {
  if (auto found = from_environment()) return found;
  if (auto found = from_search_path()) return found;
  if (auto found = from_known_locations()) return found;
  auto home = platform::profile_dir();
  if (!home) {
    log_line("[find_claude] home_dir() returned None");
    return std::nullopt;
  }
  if (auto found = from_editor_extensions(*home)) return found;
  return from_sdk_copies(*home);
}

}  // namespace

std::optional<fs::path> find_claude() {
  auto found = search();
  if (!found) log_line("[find_claude] nothing found — returning None");
  return found;
}

}  // namespace tulvik
