// Clean-up of the shared root after a pull: first the temporary files that ended processes left in the
// middle of a write go, anywhere below the root (a running process's stay); then a project folder (two
// levels below the root) whose project key the cycle did not keep goes; then its namespace folder is
// removed when nothing at all is left in it. Only real folders count: links are neither followed nor
// removed, and files are never touched. The folder of set-aside projects (kRemovedFolder,
// shared_sync_paths.hpp) is left alone.
//
// A stale project folder is first moved, in one step and replacing nothing, to its set-aside name
// "{root}/.removed/{namespace folder}/{project folder}-{UTC time as 20261216T101500Z}", so that what is
// written at its old path afterwards is a new folder that stays. Then one walk through the moved tree
// checks and removes: each folder is opened from the one that holds it without following a link
// (platform/tree_beneath.hpp), a file goes once its bytes are seen to be the synced content
// (shared_sync_index.hpp), a folder once it is empty. What is not synced content stays (a file whose
// bytes are not the synced ones, a file the record does not know or cannot be read, a link, which is
// never entered, any other entry), and so does whatever appears in the tree meanwhile. When nothing is
// left, the set-aside name goes too, logged "[shared-sync] cleanup stale namespace: {key}"; otherwise
// the folder there holds what was left, logged "[shared-sync] cleanup stale namespace: {key}, local
// edits kept in {new folder}". When ".removed" or its folder for the namespace is a link or no folder,
// nothing is made there or moved and the project stays where it is as it stands, logged
// "[shared-sync] cleanup stale namespace: {key}, local edits left in place: path escapes shared root".
// Either way the record forgets the project. The listings of the root and of the namespace folders go
// through platform::beneath from the root.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "support/result.hpp"

namespace tulvik {

// Called with each folder of a stale project's moved tree, where it lies then, just after it was listed.
using FolderListed = std::function<void(const std::filesystem::path& folder)>;

// Does nothing when the root cannot be read. A stale project that is gone before it is moved (another
// cycle's clean-up took it) is passed over without a line, and so is a namespace folder that is no
// longer a real folder. Errors (web-service errors): "io: " with the system's text when the root or a
// folder cannot be opened or listed, an entry read, a set-aside folder made or a stale folder moved,
// "io: path escapes shared root" when a folder to list has become a link out of the root meanwhile; the
// remaining folders are then not examined. A namespace folder that cannot be removed is left without a
// word. `listed`, when given, is called as FolderListed says (tests change the tree there).
Result<void> clean_stale_folders(const std::filesystem::path& root, const std::set<std::string>& kept_keys,
                                 const FolderListed& listed = {});

}  // namespace tulvik
