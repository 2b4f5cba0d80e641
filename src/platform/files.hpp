// File-system services that the standard library does not offer in the form the program needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Swaps the entries `a` and `b` (files or folders, both existing) in one step: at every moment each
// path names one of the two. Fails with ErrorKind::Unsupported where the system or the file system has
// no such step (Windows, and file systems such as NFS or FAT), and then nothing has moved; any other
// failure has the text os_error_text.
Result<void> exchange_entries(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes the file or link `path` (a link itself, not what it points to), whatever its permissions; a
// folder is never removed. Error text: os_error_text.
Result<void> remove_file(const std::filesystem::path& path);

// Reads a whole file. Error text: os_error_text.
Result<std::string> read_file(const std::filesystem::path& path);

// Reads the open file `file` from where it stands to its end. Error text: os_error_text.
Result<std::string> read_open_file(const SystemHandle& file);

// An open folder, in which files are made and replaced by name: whatever its path leads to later, they
// land in the folder that was opened. Move-only. Made by open_folder and open_folder_beneath
// (beneath.hpp).
class Folder {
 public:
  Folder(SystemHandle handle, std::filesystem::path path) : handle_(std::move(handle)), path_(std::move(path)) {}

  const SystemHandle& handle() const { return handle_; }
  // Where it was opened: for texts, and on Windows the way to the files in it (see beneath.hpp).
  const std::filesystem::path& path() const { return path_; }

 private:
  SystemHandle handle_;
  std::filesystem::path path_;
};

// Opens the folder `path`, links followed. Error text: os_error_text.
Result<Folder> open_folder(const std::filesystem::path& path);

// Writes `bytes` to the file `name` in `folder` so that a crash leaves either the old or the new
// content: a temporary file in the same folder is written, flushed to disk and renamed over `name`. A
// new file gets `mode` (less the umask); an existing file keeps its mode. On failure the temporary file
// is removed and the file is as it was. Error text: os_error_text (also when every one of a bounded
// number of fresh temporary names is taken).
//
// The temporary file is named "<name>.tmp-<pid>-<n>": the id of the writing process and a number of
// its own. A process killed in the middle of a write leaves that file behind.
Result<void> write_file_atomic(Folder folder, const std::filesystem::path& name, std::string_view bytes,
                               std::filesystem::perms mode);

// write_file_atomic in the folder of `path` (open_folder of it), for the file name of `path`.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               std::filesystem::perms mode);

// A file's new content, written to a temporary file beside it (named as those of write_file_atomic)
// but not yet flushed to disk nor put in place: see replace_staged_files (replace.hpp). A staged file
// that ends unplaced removes its temporary file.
class StagedFile {
 public:
  StagedFile(Folder folder, std::filesystem::path name, std::filesystem::path temporary);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  const Folder& folder() const { return folder_; }
  // The names, in the folder, of the file and of its temporary file (empty once it is in place).
  const std::filesystem::path& name() const { return name_; }
  const std::filesystem::path& temporary() const { return temporary_; }

  // Forgets the temporary file, which is in place now.
  void placed() { temporary_.clear(); }

 private:
  Folder folder_;
  std::filesystem::path name_;
  std::filesystem::path temporary_;
};

// Writes `bytes` to a temporary file beside the file `name` of `folder` for replace_staged_files. The
// file gets the mode that write_file_atomic would give it. Safe to call from several threads at once.
// Error text: os_error_text; nothing is left behind on failure.
Result<StagedFile> stage_file(Folder folder, const std::filesystem::path& name, std::string_view bytes,
                              std::filesystem::perms mode);

// Whether `file_name` names a temporary file that write_file_atomic of an ended process left behind:
// it has exactly the shape above, with a name before ".tmp-", and its process no longer exists.
bool is_stale_temporary_name(const std::filesystem::path& file_name);

// Removes `path` when it is a regular file (a link is not followed) whose name is_stale_temporary_name.
// Anything else stays, and so does a file that cannot be removed (a later call tries again).
void remove_stale_temporary(const std::filesystem::path& path);

// Removes the temporary files of `path` that ended processes left in its folder (remove_stale_temporary
// of each "<name of path>.tmp-<pid>-<n>" there). A folder that cannot be read is passed over. A folder
// that held none of them and has not changed since the last call for `path` is not listed again.
void remove_stale_temporaries_of(const std::filesystem::path& path);

// The id of this process.
unsigned current_process_id();

}  // namespace tulvik::platform
