// Clean-up of the shared root after a pull: a project folder (two levels below the root) whose project
// key the cycle did not keep is removed with everything in it, logged "[shared-sync] cleanup stale
// namespace: {key}"; then its namespace folder is removed when nothing at all is left in it. Only real
// folders count: links are neither followed nor removed, and files are never touched.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "support/result.hpp"

namespace tulvik {

// Does nothing when the root cannot be read. Errors (SyncError texts): "io: " with the system's text
// when a folder cannot be listed, an entry read or a stale folder removed; the remaining folders are
// then not examined. A namespace folder that cannot be removed is left without a word.
Result<void> clean_stale_folders(const std::filesystem::path& root, const std::set<std::string>& kept_keys);

}  // namespace tulvik
