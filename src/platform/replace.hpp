// Replacing a file only while it is the file that the caller decided to replace: for folders that the
// user edits while a sync writes into them, where a save that lands between the sync's decision and
// its write must not be lost.
//
// The caller looks at the file when it decides (see_file_beneath) and stages the new content beside it
// (stage_file, files.hpp); replace_staged_files then looks again in the folder it holds open and puts
// the staged file in place only while the file there is the one it saw. The step itself leaves no
// moment in which another save could be replaced unseen:
//   - POSIX: the staged file is exchanged with the file in one step (renameat2 RENAME_EXCHANGE; where
//     nothing was, RENAME_NOREPLACE), and the file that came out is looked at: when it is not the one
//     seen, it was saved in between and is kept under a name that the caller gives.
//   - Windows: the file is held open, shared for reading only, from the look to the step: nobody can
//     write, rename or remove it meanwhile (a save then fails and is tried again by the editor). It is
//     moved aside through that handle and the staged file is renamed to its name without replacing
//     anything, so a file saved in the moment between is kept and the staged one dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/files.hpp"
#include "support/result.hpp"
#include "support/rfc3339.hpp"

namespace tulvik::platform {

// Which file an entry is and how it stood: its identity (device and file number), whether it is a
// folder or a link, its size and last-write time, of the entry itself (a link is not followed); or that
// nothing was there.
struct SeenFile {
  bool present = false;
  bool folder = false;
  bool link = false;
  uint64_t device = 0;
  uint64_t file = 0;
  uint64_t size = 0;
  UtcTime modified{};

  bool operator==(const SeenFile&) const = default;
};

// How the entry `path` below `root` stands now, its folder reached as beneath.hpp walks. Nothing there
// (present false) also when it cannot be looked at: its folder is missing, lies outside the root or
// cannot be read. A replacement decided on such a look puts the file in place only where nothing is.
SeenFile see_file_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

// A staged file that is to replace its file only while that is `decided`. A file that the step brings
// out and that is not to be removed, one saved after the look or, when `keep_replaced`, the decided file
// itself, is kept under a name in the same folder (replace_staged_files).
struct StagedReplacement {
  StagedFile staged;
  SeenFile decided;
  bool keep_replaced = false;
};

enum class Replacement {
  Replaced,   // the staged file is in place; what it replaced is gone (or kept, when `keep_replaced`)
  Kept,       // the file was not the one decided on: it stays as it is, and the staged file is dropped
  Displaced,  // the staged file is in place; the file it replaced was saved after the look, and is
              // kept
};

// Puts each staged file in place as above, in order, each so that a crash leaves its old or its new
// content, with one flush of the disk for all of them where the system allows it (instead of one per
// file as write_file_atomic does): every temporary file is flushed to disk before the first step. A
// crash just after may still undo steps (the folders are not flushed), so it suits content that can be
// fetched again; a file kept is flushed with its folder. `displaced` gives, for a file's name, the name
// under which a file that the step brings out is kept, asked only when one is. A file that is not the
// one decided on is Kept: another file, one whose size or last-write time
// changed, or one that appeared where nothing was. `checked`, when given, is called with each file's
// name after the look and before the step (tests change the file there). Element k is the outcome of
// files[k]: a failed flush fails every file and puts none in place, a failed step fails its file alone.
// A folder is never replaced: its file fails with the system's text for it. Error text: os_error_text.
// Leaves `files` empty.
std::vector<Result<Replacement>> replace_staged_files(
    std::vector<StagedReplacement>& files,
    const std::function<std::filesystem::path(const std::filesystem::path&)>& displaced,
    const std::function<void(const std::filesystem::path&)>& checked = {});

}  // namespace tulvik::platform
