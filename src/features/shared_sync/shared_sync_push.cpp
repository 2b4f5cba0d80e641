/*
 * Sends local edits of shared-project files to the web service once they have been left alone for
 * a while. Watcher events put paths into PendingChanges, shared_push_task takes the quiet ones
 * out, and push_shared_file turns each path into index keys, reads the file and then updates or
 * creates it on the service. The synced content keeps bytes from travelling twice: it is compared
 * before a send and noted after a successful one.
 */
#include "shared_sync_push.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared_sync_index.hpp"
#include "shared_sync_paths.hpp"
#include "features/journal/sync_support.hpp"
#include "features/account/web_api.hpp"
#include "features/journal/local_notes.hpp"
#include "host/host.hpp"
#include "platform/beneath.hpp"
#include "platform/replace.hpp"
#include "support/log.hpp"
#include "support/rfc3339.hpp"
#include "platform/runtime.hpp"
#include "support/text.hpp"

namespace tulvik {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kConflictStatus = 409;
constexpr std::string_view kEditMessage = "edited from desktop";
constexpr std::string_view kConflictMarker = ".conflict-";

// Where a push goes, copied out of the index.
struct PushTarget {
  std::string project_id;
  std::optional<SharedFileEntry> file;  // none: the project is listed, the file is not
};

// Answers a copy, not a reference into the index, so that the caller can go through slow web
// requests without holding the index; a pull cycle may replace the whole index meanwhile.
std::optional<PushTarget> find_target(const SharedFileLocation& location) {
  auto index = lock_shared_index();
  auto project = index->find(location.project_key);
  if (project == index->end()) return std::nullopt;
  PushTarget target{project->second.project_id, std::nullopt};
  auto file = project->second.files.find(location.file_key);
  if (file != project->second.files.end()) target.file = file->second;
  return target;
}

// Keeps `bytes`, those that were sent and refused, as "{stem}.conflict-{unix seconds}.md" beside the file,
// not written through a link out of the shared root `root`.
Result<void> write_conflict_copy(const fs::path& root, const fs::path& path, const std::string& bytes) {
  // The answer has two layers: an error is a failed write, an empty value means that the folder is
  // reached through a link out of the root. Both must be tested, or a copy that was never written
  // would be logged as stashed.
  auto written = write_synced_file(root, path.parent_path() / conflict_copy_name(path), bytes);
  if (!written) return written.take_error();
  if (!*written) return fail(std::string(kEscapesSharedRoot));
  logf("[shared-sync] conflict on {}, stashed local copy", path.string());
  return {};
}

Result<std::string> project_files_url(const AuthorizedClient& web, const std::string& project_id) {
  auto segment = id_segment(project_id);
  if (!segment) return segment.take_error();
  return web.url("/api/projects/" + *segment + "/files");
}

// Needs `target.file` to be set, since its id and time are read unchecked; push_shared_file calls
// this only in that case.
Result<void> update_file(const AuthorizedClient& web, const fs::path& root, const fs::path& path,
                         const SharedFileLocation& location, const PushTarget& target,
                         const std::string& content) {
  auto files_url = project_files_url(web, target.project_id);
  if (!files_url) return files_url.take_error();
  auto file_segment = id_segment(target.file->file_id);
  if (!file_segment) return file_segment.take_error();
  std::string url = *files_url + "/" + *file_segment;
  // The time the index last saw goes along, so that the service can refuse the update with a 409
  // when its file has changed since.
  json body{{"content", content},
            {"edit_message", kEditMessage},
            {"expected_updated_at", target.file->updated_at}};
  auto response = web.send(net::json_request("PATCH", url, body));
  if (!response) return response.take_error();
  // Tested before success(), which would turn the conflict into a plain http error. The refused
  // bytes are not noted as synced content, because the service did not take them.
  if (response->status == kConflictStatus) return write_conflict_copy(root, path, content);
  if (!response->success())
    return http_error(fmt::format("patch {} -> {}", url, http_status_text(response->status)));
  record_synced_content(location.project_key, location.file_key, content);
  logf("[shared-sync] pushed: {}", path.string());
  return {};
}

Result<void> create_file(const AuthorizedClient& web, const fs::path& path,
                         const SharedFileLocation& location, const PushTarget& target,
                         const std::string& content) {
  auto url = project_files_url(web, target.project_id);
  if (!url) return url.take_error();
  json body{{"content", content}, {"path", location.file_key}};
  auto response = web.send(net::json_request("POST", *url, body));
  if (!response) return response.take_error();
  if (!response->success())
    return http_error(fmt::format("create {} -> {}", *url, http_status_text(response->status)));
  // Noted only after a success answer. From then on push_shared_file finds equal bytes and sends
  // nothing, even if the watcher reports the file again.
  record_synced_content(location.project_key, location.file_key, content);
  logf("[shared-sync] created: {}", path.string());
  return {};
}

}  // namespace

// A repeated event overwrites the earlier time, so a file that is saved again and again starts its
// quiet time anew with each save.
void PendingChanges::record(const fs::path& path, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  changes_[path] = at;
}

std::vector<fs::path> PendingChanges::take_quiet(Clock::time_point now, Clock::duration quiet) {
  std::vector<fs::path> quiet_paths;
  std::lock_guard lock(mutex_);
  for (auto it = changes_.begin(); it != changes_.end();) {
    // With `now` at 10 s and `quiet` 2 s, an event at 8 s is taken and one at 9 s stays. An event
    // recorded after the caller read the clock lies beyond `now` and stays too, even when `quiet`
    // is zero.
    if (it->second <= now && now - it->second >= quiet) {
      quiet_paths.push_back(it->first);
      it = changes_.erase(it);
    } else {
      ++it;
    }
  }
  return quiet_paths;
}

bool PendingChanges::holds(const fs::path& path) {
  std::lock_guard lock(mutex_);
  return changes_.count(path) > 0;
}

void on_shared_fs_event(PendingChanges& pending, const Result<platform::FsEvent>& outcome) {
  if (!outcome) {
    logf("[shared-sync] watcher error: {}", outcome.error());
    return;
  }
  const platform::FsEvent& event = *outcome;
  if (event.kind != platform::FsEventKind::Create && event.kind != platform::FsEventKind::Modify) return;
  for (const fs::path& path : event.paths) {
    if (path.extension() != ".md") continue;
    // Keeps the copies made by write_conflict_copy from being pushed as new project files.
    if (path.filename().native().find(kConflictMarker) != std::string::npos) continue;
    pending.record(path, PendingChanges::Clock::now());
  }
}

Result<bool> push_shared_file(Host& host, const fs::path& path, const std::function<void(const fs::path&)>& read) {
  auto root = resolve_shared_root();
  if (!root) return root.take_error();
  auto location = locate_shared_file(*root, path);
  if (!location) return false;
  auto target = find_target(*location);
  if (!target) {
    logf("[shared-sync] push: unknown namespace {} (next cycle will sync)", location->project_key);
    return false;
  }
  // Looked at before the read, so that a save during the read or the request shows up in the
  // comparison at the end. A look taken after the read would miss a save between the two.
  const platform::SeenFile read_as = platform::see_file_beneath(*root, path);
  auto content = read_synced_text(*root, path, kEscapesSharedRoot);
  if (!content) return content.take_error();
  if (read) read(path);
  // The pull's own writes, or bytes the web service already took, are not sent again.
  if (matches_synced_content(location->project_key, location->file_key, *content)) return false;

  net::HttpClient client = sync_client(host.settings().timing);
  // Hands over the root already resolved, so that the location, the read and the conflict copy all
  // refer to the same folder.
  auto opened = open_sync_pass(host, client, [&]() -> Result<fs::path> { return *root; });
  if (!opened) return opened.take_error();
  auto sent = target->file ? update_file(opened->web, *root, path, *location, *target, *content)
                           : create_file(opened->web, path, *location, *target, *content);
  if (!sent) return sent.take_error();
  return platform::see_file_beneath(*root, path) != read_as;
}

void shared_push_task(Host& host, Millis quiet, std::shared_ptr<PendingChanges> pending,
                      std::stop_token stop) {
  while (sleep_for(quiet, stop)) {
    // The paths have left `pending` before the first push begins, and no lock is held during the
    // requests, so events can be recorded meanwhile.
    for (const fs::path& path : pending->take_quiet(PendingChanges::Clock::now(), quiet)) {
      auto pushed = push_shared_file(host, path);
      if (!pushed) {
        logf("[shared-sync] push {} failed: {}", path.string(), pushed.error());
      } else if (*pushed) {
        // The new time makes the file wait a full quiet time again before its later bytes are
        // sent.
        pending->record(path, PendingChanges::Clock::now());
      }
    }
  }
}

}  // namespace tulvik
