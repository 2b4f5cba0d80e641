// File-system services that the standard library does not offer in the form the program needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/handle.hpp"
#include "support/result.hpp"
#include "support/rfc3339.hpp"

namespace tulvik::platform {

// Size in bytes and last-write time of the entry itself (a link is not followed: a link's own).
struct EntryMetadata {
  uint64_t size;
  UtcTime modified;
};
// Error text: os_error_text.
Result<EntryMetadata> entry_metadata(const std::filesystem::path& path);

// Last-write time with nanoseconds, of the entry itself (a link is not followed). Error text:
// os_error_text of the failure. Call it qualified (platform::last_write_time): std::filesystem has a
// function of the same name that argument-dependent lookup would also find.
Result<UtcTime> last_write_time(const std::filesystem::path& path);

// The canonical absolute form of an existing path, links resolved. Error text: os_error_text.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Makes the folder `path` with every missing level. Each level made here gets `mode` (less the umask);
// a level that already exists as a folder is no failure and keeps its mode. Error text: os_error_text
// (also when a level exists as something other than a folder).
Result<void> create_folders(const std::filesystem::path& path, std::filesystem::perms mode);

// Opens (creating when missing, never truncating) `path` for appending only, not inherited by children,
// and gives the file exactly `mode`, whether it was made now or existed. Answers the open file; nothing
// is left open on failure.
Result<SystemHandle> open_append_only(const std::filesystem::path& path, std::filesystem::perms mode);

// Points standard output and then standard error at `file`, which stays open as those two streams.
// Both are inherited by child processes.
Result<void> redirect_standard_streams(SystemHandle file);

// Removes the file or link `path` (a link itself, not what it points to), whatever its permissions; a
// folder is never removed. Error text: os_error_text.
Result<void> remove_file(const std::filesystem::path& path);

// Reads a whole file. Error text: os_error_text.
Result<std::string> read_file(const std::filesystem::path& path);

// What a crash of the system (a power loss) just after write_file_atomic returned may undo.
enum class Durability {
  // Nothing: the new content stands. The folder is flushed too, so that the rename is on disk.
  kDurable,
  // The rename: the file may hold its old content again (or be missing, when it was new), never a
  // part of the new one. For content that can be fetched again; it saves one flush per file.
  kAtomic,
};

// Writes `bytes` to `path` so that a crash leaves either the old or the new content: a temporary file
// in the same folder is written, flushed to disk and renamed over `path`. A new file gets `mode` (less
// the umask); an existing file keeps its mode. On failure the temporary file is removed and `path` is
// as it was. Error text: os_error_text (also when every one of a bounded number of fresh temporary
// names is taken). On Windows the rename is written through in both cases.
//
// The temporary file is named "<name of path>.tmp-<pid>-<n>": the id of the writing process and a
// number of its own. A process killed in the middle of a write leaves that file behind.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               std::filesystem::perms mode, Durability durability = Durability::kDurable);

// Removes `path` when it is a temporary file that write_file_atomic of an ended process left behind:
// a regular file (a link is not followed) whose name has exactly the shape above, with a name before
// ".tmp-", and whose process no longer exists. Anything else stays, and so does a file that cannot be
// removed (a later call tries again).
void remove_stale_temporary(const std::filesystem::path& path);

// Removes the temporary files of `path` that ended processes left in its folder (remove_stale_temporary
// of each "<name of path>.tmp-<pid>-<n>" there). A folder that cannot be read is passed over.
void remove_stale_temporaries_of(const std::filesystem::path& path);

// The id of this process.
unsigned current_process_id();

}  // namespace tulvik::platform
