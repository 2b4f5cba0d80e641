/*
 * Works out the user's home and data folders from the environment, with the account database as
 * fallback for the home; it neither creates the folders nor checks that they exist.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tulvik::platform {

namespace fs = std::filesystem;

namespace {

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::optional<fs::path> data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty or relative value, such as "data", falls through to the home folder.
  if (xdg != nullptr && fs::path(xdg).is_absolute()) return fs::path(xdg);
  auto home = profile_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

}  // namespace

std::optional<fs::path> profile_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home);
  // No $HOME: the home folder of the user's account entry.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when there is no fixed limit.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry gives 0 with `found` null.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  // `pw_dir` points into `buffer`, so the text is copied before that goes.
  return fs::path(found->pw_dir);
}

std::optional<fs::path> local_data_dir() { return data_dir(); }

std::optional<fs::path> roaming_data_dir() { return data_dir(); }

}  // namespace tulvik::platform
