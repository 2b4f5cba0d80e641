#include "shared_sync_pull.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "shared_sync_api.hpp"
#include "shared_sync_cleanup.hpp"
#include "shared_sync_index.hpp"
#include "shared_sync_paths.hpp"
#include "shared_sync_push.hpp"
#include "features/account/web_api.hpp"
#include "features/journal/sync_support.hpp"
#include "features/journal/local_notes.hpp"
#include "host/host.hpp"
#include "support/log.hpp"
#include "platform/beneath.hpp"
#include "platform/replace.hpp"

namespace tulvik {

namespace fs = std::filesystem;

namespace {

// What a cycle builds.
struct CycleResult {
  std::set<std::string> kept_keys;
  SharedProjectIndex index;
  uint64_t count = 0;
};

// Makes the project folder `folder` below `root` unless something of that name is there. A folder that
// would lie outside the root is not made: the writes of its files are refused one by one.
Result<void> make_folder(const fs::path& root, const fs::path& folder) {
  auto present = platform::entry_info_beneath(root, folder);
  if (present && *present) return {};
  auto made = platform::open_folder_beneath(root, folder, fs::perms::all);
  if (!made) return io_error(made.error());
  return {};
}

// Whether the file `local` below `root` holds bytes that the web service never had: the synced content
// knows the file (a pull wrote it or a push delivered it in this process) and its bytes differ. A file
// that cannot be read counts as such an edit, so that it is kept rather than lost.
bool holds_unsent_edit(const fs::path& root, const fs::path& local, const std::string& key,
                       const std::string& file_key) {
  if (!knows_synced_content(key, file_key)) return false;
  auto bytes = platform::read_file_beneath(root, local);
  return !bytes || !*bytes || !matches_synced_content(key, file_key, **bytes);
}

struct Fetch {
  const ProjectFile* file;
  fs::path local;
  platform::SeenFile decided;  // the local file as the download decision saw it
  bool unsent_edit;            // its bytes differ from the synced content: kept before it is replaced
};

// Fetches the batch's contents through the client's window and writes each below `root` and notes it
// as it is taken, in list order; at most the window's contents are held at once. A file whose folder
// lies outside the root is a failed download, a file that cannot be written ends the pull.
Result<void> run_fetches(const AuthorizedClient& web, const fs::path& root, const PullContext& context,
                         const ProjectSummary& project, const std::string& key, std::vector<Fetch>& batch,
                         uint64_t& count) {
  std::vector<Fetch> fetches = std::exchange(batch, {});
  Result<void> pulled;
  auto request = [&](size_t i) { return file_content_request(web, project.id, fetches[i].file->id); };
  auto take = [&](size_t i, Result<net::HttpResponse> answer) {
    const Fetch& f = fetches[i];
    auto content = read_file_content(std::move(answer));
    if (!content) {
      logf("[shared-sync] download {}/{} failed: {}", project.id, f.file->id, content.error());
      return true;
    }
    // Noted as the web service's own bytes before the write: the watcher may see the new file while the
    // write still flushes its folder, and the push must not send these bytes back.
    record_synced_content(key, f.file->path, *content);
    if (context.replacing) context.replacing(f.local);
    auto written = replace_synced_file(root, f.local, *content, f.decided, f.unsent_edit);
    if (!written) {
      pulled = written.take_error();
      return false;
    }
    if (!*written) {
      logf("[shared-sync] download {}/{} failed: {}", project.id, f.file->id, kEscapesSharedRoot);
      return true;
    }
    // A file kept because it changed since the decision is newer than the download: not written.
    if (**written != platform::Replacement::Kept) ++count;
    return true;
  };
  web.send_in_window(fetches.size(), request, take);
  return pulled;
}

// Records the project's safe files in `entry` and downloads those that need it into `folder` below the
// shared root `root`, noting each download's bytes in the synced content under the project key `key`.
// The contents are fetched in batches of files with distinct local paths; a file whose path is already
// in the batch waits for it, so that its download decision sees the earlier file as a pull one by one
// would.
Result<void> pull_files(const AuthorizedClient& web, const fs::path& root, const PullContext& context,
                        const ProjectSummary& project, const std::vector<ProjectFile>& files,
                        const std::string& key, const fs::path& folder, SharedProjectEntry& entry,
                        uint64_t& count) {
  std::vector<Fetch> batch;
  for (const ProjectFile& file : files) {
    auto characters = check_path_characters(file.path);
    auto pieces = characters ? safe_relative_path(file.path) : std::nullopt;
    if (!pieces) {
      // The skip's line follows those of the files before it.
      auto pulled = run_fetches(web, root, context, project, key, batch, count);
      if (!pulled) return pulled;
      if (!characters) {
        logf("[shared-sync] skip unsafe path: {}/{}: {}", project.id, file.path, characters.error());
      } else {
        logf("[shared-sync] skip unsafe path: {}/{}", project.id, file.path);
      }
      continue;
    }
    entry.files[file.path] = {file.id, file.updated_at};
    fs::path local = folder;
    for (const std::string& piece : *pieces) local /= piece;
    if (std::any_of(batch.begin(), batch.end(), [&](const Fetch& f) { return f.local == local; })) {
      auto pulled = run_fetches(web, root, context, project, key, batch, count);
      if (!pulled) return pulled;
    }
    if (context.pending && context.pending->holds(local)) continue;
    // The decision is taken on this look, so that a save after it is seen at the replacement.
    platform::SeenFile decided = platform::see_file_beneath(root, local);
    if (!should_download(root, local, decided, file.updated_at)) continue;
    bool unsent_edit = decided.present && holds_unsent_edit(root, local, key, file.path);
    batch.push_back({&file, std::move(local), decided, unsent_edit});
  }
  return run_fetches(web, root, context, project, key, batch, count);
}

Result<void> pull_project(const AuthorizedClient& web, const fs::path& root, const PullContext& context,
                          const ProjectSummary& project, std::span<const EntitySummary> entities,
                          CycleResult& cycle) {
  std::string key = sanitize_segment(namespace_name(*project.owner_entity_id, entities)) + "/" +
                    sanitize_segment(project.slug);
  cycle.kept_keys.insert(key);
  fs::path folder = root / key;
  auto made = make_folder(root, folder);
  if (!made) return made;
  auto files = fetch_project_files(web, project.id);
  if (!files) {
    logf("[shared-sync] fetch_files {} failed: {}", project.id, files.error());
    return {};
  }
  SharedProjectEntry entry{project.id, {}};
  auto pulled = pull_files(web, root, context, project, *files, key, folder, entry, cycle.count);
  if (!pulled) return pulled;
  cycle.index[key] = std::move(entry);
  return {};
}

}  // namespace

Result<uint64_t> run_shared_sync_cycle(Host& host, const PullContext& context) {
  net::HttpClient client = sync_client(host.settings().timing);
  auto opened = open_sync_pass(host, client, resolve_shared_root);
  if (!opened) return opened.take_error();
  const fs::path& root = opened->root;
  const AuthorizedClient& web = opened->web;

  auto entities = fetch_entities(web);
  if (!entities) return entities.take_error();
  auto projects = fetch_projects(web);
  if (!projects) return projects.take_error();

  CycleResult cycle;
  for (const ProjectSummary& project : *projects) {
    if (!project.is_shared || !project.owner_entity_id) continue;
    auto pulled = pull_project(web, root, context, project, *entities, cycle);
    if (!pulled) return pulled.take_error();
  }
  *lock_shared_index() = std::move(cycle.index);
  auto cleaned = clean_stale_folders(root, cycle.kept_keys);
  if (!cleaned) return cleaned.take_error();
  return cycle.count;
}

}  // namespace tulvik
