// The shared-project push: local edits of shared-project files go back to the web service.
//
// The file watcher's callback (`on_shared_fs_event`) records each created or modified Markdown file in
// `PendingChanges`; `shared_push_task` takes every file that has been quiet for its quiet time (the
// settings' `shared_push_quiet`) on the monotonic clock and pushes it with `push_shared_file`. A taken
// file is put back only when it changed while it was pushed: after a failure it is sent again only when
// it changes again.
//
// A push looks the file up in the project index (shared_sync_index.hpp):
//   - a listed file is updated (PATCH /api/projects/{project id}/files/{file id} with its content, the
//     "edited from desktop" message and the listed `updated_at` as `expected_updated_at`); a 409 answer
//     leaves a conflict copy "{stem}.conflict-{unix seconds}.md" of the bytes sent beside the file,
//     which itself stays as it is;
//   - a new file of a listed project is created (POST /api/projects/{project id}/files with its content
//     and its path below the project folder, "/" between the components);
//   - a file of an unlisted project is not sent.
// A file whose bytes are the synced content (shared_sync_index.hpp), such as one just written
// by the pull, is not sent either; bytes that an update or a creation delivered become the file's synced
// content. The index is never changed by a push. Log lines: "[shared-sync] pushed: {path}", "[shared-sync]
// created: {path}", "[shared-sync] conflict on {path}, stashed local copy", "[shared-sync] push: unknown
// namespace {project key} (next cycle will sync)", "[shared-sync] watcher error: {error}" and, from the
// task, "[shared-sync] push {path} failed: {error}".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "platform/watcher.hpp"
#include "support/result.hpp"
#include "support/timing.hpp"

namespace tulvik {

class Host;

// Changed files (full paths as the watcher reported them) with the monotonic time of the latest event
// for each. Thread-safe; the lock is held for one insertion or one scan-and-remove.
class PendingChanges {
 public:
  using Clock = std::chrono::steady_clock;

  // Adds `path`, or replaces its time.
  void record(const std::filesystem::path& path, Clock::time_point at);

  // Removes and answers the paths whose latest event lies `quiet` or more before `now`.
  std::vector<std::filesystem::path> take_quiet(Clock::time_point now, Clock::duration quiet);

  // Whether `path` waits to be pushed.
  bool holds(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, Clock::time_point> changes_;
};

// The watcher's callback. An error is logged; a creation or modification records, at the current
// monotonic time, each of its paths whose extension is exactly "md" and whose name does not hold
// ".conflict-"; other kinds are ignored. Paths are tested by name only.
void on_shared_fs_event(PendingChanges& pending, const Result<platform::FsEvent>& outcome);

// Pushes one file. Answers whether it changed while it was read and sent (its identity, size or
// last-write time differ afterwards from how it stood before it was read), so that the bytes sent may
// not be its latest. Success, and false, also when nothing is sent: a path that is not inside a project
// folder of the shared root (no line), a project that the index does not list (the unknown-namespace
// line), bytes that are the synced content (no line). A 409 on an update keeps the bytes that were sent
// and refused as the conflict copy. `read`, when given, is called with the path once the file has been
// read and before it is sent (tests change the file there). Errors (web-service errors): those of
// resolve_shared_root, load_session and ensure_fresh_session; "path escapes shared root" when the
// file, or the folder of its conflict copy, is reached through a link that leads out of the shared root
// (nothing is read or written then); "io: " with the system's text (file gone, a folder, not UTF-8
// text, conflict copy not written), "io: not a regular file" (a pipe, device or socket named like a
// note, opened without waiting); "http: " with the client's text when no response came; "http: patch
// {url} -> {status}", "http: create {url} -> {status}".
Result<bool> push_shared_file(Host& host, const std::filesystem::path& path,
                              const std::function<void(const std::filesystem::path&)>& read = {});

// Background task: every `quiet`, pushes the files that have been quiet that long, one after another,
// logging each failure and putting back among `pending` each file that changed while it was pushed,
// until a stop is requested on `stop`.
void shared_push_task(Host& host, Millis quiet, std::shared_ptr<PendingChanges> pending,
                      std::stop_token stop);

}  // namespace tulvik
