// Clean-up of the shared root after a pull: first the temporary files that ended processes left in the
// middle of a write go, anywhere below the root (a running process's stay); then a project folder (two
// levels below the root) whose project key the cycle did not keep goes; then its namespace folder is
// removed when nothing at all is left in it. Only real folders count: links are neither followed nor
// removed, and files are never touched. The folder of set-aside projects (kRemovedFolder,
// shared_sync_paths.hpp) is left alone.
//
// A stale project folder that holds nothing but the synced content (shared_sync_index.hpp) is
// removed with everything in it, logged "[shared-sync] cleanup stale namespace: {key}". One that holds
// local work (a file whose bytes are not the synced ones, a file the record does not know or cannot be
// read, a link or any other entry that is not a folder or a file) is moved whole to
// "{root}/.removed/{namespace folder}/{project folder}-{UTC time as 20261216T101500Z}", logged
// "[shared-sync] cleanup stale namespace: {key}, local edits kept in {new folder}". When the way to that
// folder leads out of the root (".removed" or a folder in it is a link to a folder elsewhere), nothing
// is made or moved and the project stays where it is, logged "[shared-sync] cleanup stale namespace:
// {key}, local edits left in place: path escapes shared root". Either way the record forgets the
// project. Every listing, read, removal and move goes through platform::beneath from the root.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "support/result.hpp"

namespace tulvik {

// Does nothing when the root cannot be read. Errors (web-service errors): "io: " with the system's text
// when a folder cannot be listed, an entry read, a stale folder removed or moved, "io: path escapes
// shared root" when a folder to list or to remove has become a link out of the root meanwhile; the
// remaining folders are then not examined. A namespace folder that cannot be removed is left without a word.
Result<void> clean_stale_folders(const std::filesystem::path& root, const std::set<std::string>& kept_keys);

}  // namespace tulvik
