// Files below a root folder, reached without leaving it: for folders that other programs change while
// the program works in them (the journal and shared-project folders), where a link to a folder
// elsewhere must not lead a write or a read out of the root.
//
// The path is walked from the root one name at a time, each folder opened from the folder before it.
// A link on the way counts by where it leads: a link whose target, resolved the same way, stays below
// the root is followed, so links inside the root work; a path that leads outside it, by a link or by
// "..", is refused. What the caller does then happens in the folder that was reached (a Folder,
// files.hpp), so a link swapped in after the walk cannot redirect it. The root itself is trusted as it
// stands, links and all.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "support/result.hpp"

namespace tulvik::platform {

// The folder `path` (`root` followed by the names below it), with every missing level made on the way,
// each with `mode` (less the umask). None, with nothing made outside the root, when the path leads
// outside it. Error text: os_error_text (also when a level exists as something other than a folder).
Result<std::optional<Folder>> open_folder_beneath(const std::filesystem::path& root,
                                                  const std::filesystem::path& path, std::filesystem::perms mode);

// The whole content of the file `path` below `root`, reached the same way; a link to a file counts by
// the file it leads to. None when the path leads outside the root. Error text: os_error_text.
Result<std::optional<std::string>> read_file_beneath(const std::filesystem::path& root,
                                                     const std::filesystem::path& path);

}  // namespace tulvik::platform
