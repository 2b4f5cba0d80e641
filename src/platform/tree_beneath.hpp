// Taking a folder tree apart entry by entry, each entry acted on in the folder where it was seen: for a
// tree that other programs may change meanwhile (a stale shared project), where only what was checked
// may go and a link swapped in must lead nothing elsewhere.
//
// Every folder is opened from the open folder that holds it without following a link (POSIX: openat
// with O_NOFOLLOW | O_DIRECTORY; Windows: by the final path of the held folder, the reparse point itself
// opened, and what opened must be that entry of the held folder), and every removal and move happens
// relative to an open folder. A link is never entered: it counts as the link itself.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/files.hpp"
#include "support/result.hpp"

namespace tulvik::platform {

// The real folder `name` directly in `folder`, opened without following a link; with `make`, made
// (with `mode`, less the umask) when it is missing. None when `name` is a link or something other than
// a folder. Error text: os_error_text.
Result<std::optional<Folder>> open_real_subfolder(const Folder& folder, const std::filesystem::path& name,
                                                  bool make, std::filesystem::perms mode);

// Moves the entry `name` of `from` (the entry itself: a link moves as a link) to the name `to_name` in
// `to`, in one step and replacing nothing. Where the file system has no such step (POSIX: some network
// file systems) the plain rename is taken, by which a folder replaces at most an empty folder. Error
// text: os_error_text, with ErrorKind::NotFound when `name` or the folder `to` is no longer there.
Result<void> move_entry_new(const Folder& from, const std::filesystem::path& name, const Folder& to,
                            const std::filesystem::path& to_name);

// Removes the empty folder `name` of `folder` (never a file or a link). Answers whether it went.
bool remove_empty_subfolder(const Folder& folder, const std::filesystem::path& name);

// Whether the regular file at `relative` (its path below the tree's top), which holds `bytes`, may go.
using TreeFileCheck = std::function<bool(const std::filesystem::path& relative, std::string_view bytes)>;

// Takes apart the tree `name` of `folder`: a regular file goes once `may_go` has said yes to the bytes
// read from it, unless it changed or was replaced while it was read; a folder goes once it is empty.
// Everything else stays where it is: a file that `may_go` refuses or that cannot be read, a link, any
// other entry, a folder that cannot be opened as a real folder (also one swapped for a link after it
// was listed) or lies more than kMaxDepth levels down, an entry that cannot be removed, and whatever
// appears in a folder after it was listed (its folder then is not empty and stays too). Answers whether
// the whole tree went. `listed`, when given, is called with the path of each folder of the tree just
// after it was listed (tests change the tree there).
//
// The walk holds one folder open for each level it stands below `folder`.
bool remove_checked_tree(const Folder& folder, const std::filesystem::path& name, const TreeFileCheck& may_go,
                         const std::function<void(const std::filesystem::path&)>& listed = {});

}  // namespace tulvik::platform
