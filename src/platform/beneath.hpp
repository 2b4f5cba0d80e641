// Files below a root folder, reached without leaving it: for folders that other programs change while
// the program works in them (the journal and shared-project folders), where a link to a folder
// elsewhere must not lead a write, a read, a listing, a removal or a move out of the root.
//
// The path is walked from the root one name at a time, each folder opened from the folder before it.
// A link on the way counts by where it leads: a link whose target, resolved the same way, stays below
// the root is followed, so links inside the root work; a path that leads outside it, by a link or by
// "..", is refused. In a link's target "." is the folder that holds the link and ".." the folder above
// it, as the system resolves them. What the caller does then happens in the folder that was reached (a
// Folder, files.hpp), so a link swapped in after the walk cannot redirect it. The root itself is trusted
// as it stands, links and all.
//
// A walk holds open only the root and the folder it stands in, whatever the depth, and goes at most
// kMaxDepth names below the root: a longer path fails with kPathTooDeep before anything is made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "support/result.hpp"
#include "support/rfc3339.hpp"

namespace tulvik::platform {

// Far deeper than any folder tree that people keep notes in, and far below what the system's limits on
// open files or path length would let through.
inline constexpr size_t kMaxDepth = 256;
inline constexpr std::string_view kPathTooDeep = "path too deep (more than 256 levels)";

// The error text of a walk's end that is neither a regular file nor a link to one where a file is read
// (a pipe, a device or a socket named like a file, or a folder).
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// What an entry is: a link counts as a link where it is not followed.
enum class EntryType { File, Folder, Link, Other };

struct EntryInfo {
  EntryType type;
  uint64_t size;
  UtcTime modified;
};

// One entry of a folder, with what the entry itself is (a link not followed).
struct FolderEntry {
  std::filesystem::path name;
  EntryInfo info;
};

// The folder `path` (`root` followed by the names below it), with every missing level made on the way,
// each with `mode` (less the umask). None, with nothing made outside the root, when the path leads
// outside it. Error text: os_error_text (also when a level exists as something other than a folder),
// kPathTooDeep.
Result<std::optional<Folder>> open_folder_beneath(const std::filesystem::path& root,
                                                  const std::filesystem::path& path, std::filesystem::perms mode);

// The whole content of the regular file `path` below `root`, reached the same way; a link to a file
// counts by the file it leads to. Opening never waits (a pipe named like a file fails with
// kNotRegularFile at once). None when the path leads outside the root. Error text: os_error_text,
// kNotRegularFile, kPathTooDeep.
Result<std::optional<std::string>> read_file_beneath(const std::filesystem::path& root,
                                                     const std::filesystem::path& path);

// What `path` below `root` leads to, links followed the same way (never EntryType::Link). None when the
// path leads outside the root. Error text: os_error_text (nothing there: "No such file or directory"),
// kPathTooDeep.
Result<std::optional<EntryInfo>> entry_info_beneath(const std::filesystem::path& root,
                                                    const std::filesystem::path& path);

// The entries of the existing folder `path` below `root` (nothing is made), in the order the system
// lists them, "." and ".." left out; an entry that vanishes while it is listed is left out too. None
// when the path leads outside the root. Error text: os_error_text, kPathTooDeep.
Result<std::optional<std::vector<FolderEntry>>> list_folder_beneath(const std::filesystem::path& root,
                                                                    const std::filesystem::path& path);

// Removes the entry `path` below `root`: a file or a link (the link itself), or an empty folder. The
// folders on the way are walked as above; the last name is never followed. False, with nothing removed,
// when the entry's folder lies outside the root. Error text: os_error_text, kPathTooDeep.
Result<bool> remove_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

// Removes the entry `entry` of the folder `folder` below `root` when it is a temporary file that
// write_file_atomic of an ended process left behind: a regular file whose name is_stale_temporary_name
// (files.hpp). Answers whether it is one; a file that cannot be removed stays (a later call tries again).
bool remove_stale_temporary_beneath(const std::filesystem::path& root, const std::filesystem::path& folder,
                                    const FolderEntry& entry);

// The existing folder `path` below `root`, reached the same way; nothing is made. None when the path
// leads outside the root. Error text: os_error_text, kPathTooDeep.
Result<std::optional<Folder>> find_folder_beneath(const std::filesystem::path& root,
                                                  const std::filesystem::path& path);

}  // namespace tulvik::platform
