// Where shared-project files lie: the shared root (local_notes.hpp, `resolve_shared_root`) holds one
// namespace folder per owner, each holding one folder per project, each holding the project's files.
//
//   {root}/{namespace folder}/{project folder}/{file's relative path}
//
// The namespace folder is `sanitize_segment` of the owner's namespace name, the project folder that of
// the project's slug. The project key "{namespace folder}/{project folder}" names a project in the index
// (shared_sync_index.hpp); the file key is the file's relative path with "/" between its
// components.
//
// Beside the namespace folders, kRemovedFolder holds the project folders that the clean-up set aside
// because they held local work (shared_sync_cleanup.hpp). Its name cannot come out of
// `sanitize_segment`, so no project is ever pulled into it, and nothing in it is pushed.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared_sync_api.hpp"

namespace tulvik {

inline constexpr char kRemovedFolder[] = ".removed";

// A folder name made of ASCII letters, digits, "-" and "_": every other character (not byte) becomes
// one "_", so the result has as many characters as `text`; "" gives "_". Never "." or "..".
std::string sanitize_segment(std::string_view text);

// The components of a file's project-relative `path` ("/" between them), or none when the path is
// unsafe: an empty component (so also an empty path, a leading, trailing or doubled "/"), "." or "..",
// a component holding "\" or a control character (check_path_characters), or one that begins with an
// ASCII letter and ":" (a drive).
std::optional<std::vector<std::string>> safe_relative_path(std::string_view path);

// The namespace name of a project whose owner has `owner_id`: the slug of the first entity with that
// id, as it stands; else (no such entity, or it has no slug) "entity-" followed by the first 8 bytes of
// the id (fewer when the 8th byte would split a character).
std::string namespace_name(std::string_view owner_id, std::span<const EntitySummary> entities);

// The keys of a local file for the push.
struct SharedFileLocation {
  std::string project_key;  // "{namespace folder}/{project folder}"
  std::string file_key;     // the components below the project folder, joined with "/"
};

// The keys of `path`, or none unless it lies at least three components below `root` (files directly
// in the root or in a namespace folder belong to no project) and outside kRemovedFolder. Names that are
// not UTF-8 have each invalid sequence replaced by U+FFFD.
std::optional<SharedFileLocation> locate_shared_file(const std::filesystem::path& root,
                                                     const std::filesystem::path& path);

}  // namespace tulvik
