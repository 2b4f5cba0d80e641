// The shared-project pull cycle: mirrors every shared project that the signed-in user can see into the
// shared root (shared_sync_paths.hpp), records what it saw in the project index
// (shared_sync_index.hpp) and removes project folders that no longer belong to a shared
// project (shared_sync_cleanup.hpp).
//
// A project is pulled when it is shared and has an owner. For each pulled project the cycle makes its
// folder, fetches its file list and, for every file with a safe path, records it in the new index and
// downloads it when it is missing locally or newer on the web service (should_download,
// features/journal/sync_support.hpp), noting the downloaded bytes in the synced content
// (shared_sync_index.hpp). Folders and files are made below the shared root only: none is reached
// through a link that leads out of it (write_synced_file), and a file whose folder would lie outside
// fails its download with "path escapes shared root". A project whose file list fails, an unsafe path
// and a failed download are one log line each and the cycle goes on:
//   "[shared-sync] fetch_files {project id} failed: {error}"
//   "[shared-sync] skip unsafe path: {project id}/{path}"
//   "[shared-sync] download {project id}/{file id} failed: {error}"
// Then the new index replaces the old one whole, and the clean-up runs against the keys of all pulled
// projects. Cycles are not serialised: the one that replaces the index last decides what it holds.
//
// Nothing the user saves is lost to a download: a file whose change waits to be pushed (among the
// cycle's PendingChanges) is not replaced; a download replaces a file only while it is the file that
// the cycle looked at when it decided (platform/replace.hpp), a file saved after that look being kept
// (or, saved in the very moment of the replacement, kept beside it as "{stem}.conflict-{unix
// seconds}.md"); and a file whose bytes differ from its synced content, an edit that never reached the
// web service, is kept as such a conflict copy before it is replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "support/result.hpp"

namespace tulvik {

class Host;
class PendingChanges;

// What a cycle knows beside the web service: the changes waiting to be pushed, where a watcher runs
// (none for a cycle that the page starts), and, for tests, `replacing`, called with each downloaded
// file's path just before the cycle puts it in place.
struct PullContext {
  PendingChanges* pending = nullptr;
  std::function<void(const std::filesystem::path&)> replacing;
};

// One cycle; answers the number of files written. Errors (web-service errors), on which the index keeps
// its previous content: those of load_session (nothing is touched then), resolve_shared_root and
// ensure_fresh_session; those of the families and projects requests (shared_sync_api.hpp);
// "io: " with the system's text when a project folder, a file's folders or a file cannot be written;
// after the index was replaced, those of the clean-up.
Result<uint64_t> run_shared_sync_cycle(Host& host, const PullContext& context = {});

}  // namespace tulvik
