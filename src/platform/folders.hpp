// Known folders of the user. On Linux: the profile is $HOME; local and roaming application data are both
// $XDG_DATA_HOME, or ~/.local/share when that is unset or not absolute. On Windows: the system's known
// folders of the profile and of the local and the roaming application data. None when the system
// names no such folder.
#pragma once

#include <filesystem>
#include <optional>

namespace tulvik::platform {

std::optional<std::filesystem::path> profile_dir();
std::optional<std::filesystem::path> local_data_dir();
std::optional<std::filesystem::path> roaming_data_dir();

}  // namespace tulvik::platform
