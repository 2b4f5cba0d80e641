// The journal folder ("AI_Projects/Self/journals" in the home folder), the shared-project folder
// ("Tulvik/_shared" there), and the five quick commands through which the page uses them. Both folders
// are computed afresh at every call and made, with their parents, when missing. Nothing here logs.
//
// A note path from the page is relative to the journal folder, with "/" or "\" between its parts
// ("2026/12/14.md" and "2026\12\14.md" name the same file). Paths answered to the page use "/" and are
// UTF-8 text (invalid sequences become U+FFFD).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/command_args.hpp"
#include "platform/files.hpp"
#include "support/result.hpp"
#include "support/rfc3339.hpp"

namespace tulvik {

class Host;
struct AppState;

// The journal folder, made when missing; an entry of that name that already exists is used as it is.
// Errors: "home dir not found"; the system's text, of kind Io, when the folder cannot be made.
Result<std::filesystem::path> make_notes_root();

// The journal folder for the commands: as make_notes_root, a folder that cannot be made given as
// "create notes dir failed: {}".
Result<std::filesystem::path> resolve_notes_root();

// Refuses a path from outside (the page's, or one the web service lists) that holds a control character
// (U+0000 to U+001F, U+007F). Error: "invalid character in path".
Result<void> check_path_characters(std::string_view path);

// The file that `rel` names below `root`, as joined (not canonical). Errors, checked in this order:
// "empty path"; "invalid character in path" (check_path_characters); "parent traversal not allowed"
// when `rel` holds ".." anywhere (also inside a name); "path escapes notes root" unless both the file's
// folder and the file itself lie inside `root`. They are compared in their canonical forms with links
// resolved; of a folder or file that does not exist yet, its deepest existing ancestor is resolved, so a
// link inside the root can lead neither a new folder nor an existing note outside it.
Result<std::filesystem::path> resolve_note_path(const std::filesystem::path& root, std::string_view rel);

// The refusals of a path that leads out of the journal folder, and out of the shared-project folder.
inline constexpr std::string_view kEscapesNotesRoot = "path escapes notes root";
inline constexpr std::string_view kEscapesSharedRoot = "path escapes shared root";

// Replaces the content of the file `path` below `root` with `text` (UTF-8 as it is, no byte-order
// mark, no line-end change), in its folder as platform::open_folder_beneath reaches it from the root,
// making the missing folders on the way. A crash or a failed write leaves the old content: the text goes
// to a temporary file beside it that is renamed over it. False, with nothing made or written outside the
// root, when that folder lies outside it. Error: the system's error text.
Result<bool> write_note_file_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                                     std::string_view text);

// The same, but staged to be put in place later (platform::replace_staged_files); none when the folder
// lies outside the root.
Result<std::optional<platform::StagedFile>> stage_note_file_beneath(const std::filesystem::path& root,
                                                                    const std::filesystem::path& path,
                                                                    std::string_view text);

// What read_local_note and write_local_note do in the journal folder `root` with the note path `rel`
// from the page, with their errors. The file is reached through platform::beneath from the root, so a
// folder swapped for a link after the path check leads nothing out of it: such a note is refused with
// "path escapes notes root". `checked`, when given, is called between the path check and the first
// step on the disk (tests change the folders there).
Result<std::string> read_note(const std::filesystem::path& root, std::string_view rel,
                              const std::function<void()>& checked = {});
Result<void> write_note(const std::filesystem::path& root, std::string_view rel, std::string_view content,
                        const std::function<void()>& checked = {});

// A Markdown file that `list_local_notes` walks to: its path relative to the journal folder, and the
// size and last-write time of its entry (a link's own).
struct LocalNote {
  std::filesystem::path path;
  uint64_t size;
  UtcTime modified;
};

// The Markdown files below `root` that `list_local_notes` walks to (its rules and its order, leftover
// temporary files removed on the way), names with control characters included. Every folder is listed
// and every link followed through platform::beneath from the root. `listing`, when given, is called
// with each folder below the root before it is listed (tests change the folders there).
std::vector<LocalNote> find_local_notes(const std::filesystem::path& root,
                                        const std::function<void(const std::filesystem::path&)>& listing = {});

// The shared-project folder. Errors (web-service errors): "io: home dir not found", "io: " with the
// system's error text.
Result<std::filesystem::path> resolve_shared_root();

// Commands. Errors besides those of the resolvers: "read failed: {}" (also "read failed: stream did not
// contain valid UTF-8"), "mkdir failed: {}", "write failed: {}".
// `list_local_notes` answers [{"path", "modified", "size"}] for every file under the journal folder
// whose extension is exactly "md" (links to files count when the file lies inside the journal folder,
// links to folders are not followed), in the order of the walk; unreadable entries, and files whose
// path holds a control character (check_path_characters), are passed over; "modified" is RFC 3339 UTC
// text (an entry whose metadata cannot be read is passed over). The walk removes the temporary files
// that ended processes left in the middle of a write (platform::remove_stale_temporary_beneath).
Result<Answer> local_notes_dir(Host& host, AppState& state, const CommandArgs& args);
Result<Answer> read_local_note(Host& host, AppState& state, const CommandArgs& args);
Result<Answer> write_local_note(Host& host, AppState& state, const CommandArgs& args);
Result<Answer> list_local_notes(Host& host, AppState& state, const CommandArgs& args);
Result<Answer> shared_sync_root(Host& host, AppState& state, const CommandArgs& args);

}  // namespace tulvik
