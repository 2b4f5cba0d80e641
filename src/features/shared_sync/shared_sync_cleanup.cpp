#include "shared_sync_cleanup.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "shared_sync_index.hpp"
#include "shared_sync_paths.hpp"
#include "features/account/web_api.hpp"
#include "features/journal/sync_support.hpp"
#include "features/journal/local_notes.hpp"
#include "platform/beneath.hpp"
#include "platform/files.hpp"
#include "support/log.hpp"
#include "support/rfc3339.hpp"
#include "support/text.hpp"

namespace tulvik {

namespace fs = std::filesystem;

namespace {

// The entries directly in `folder` below `root`, in the order the system lists them.
Result<std::vector<platform::FolderEntry>> entries_of(const fs::path& root, const fs::path& folder) {
  auto listed = platform::list_folder_beneath(root, folder);
  if (!listed) return io_error(listed.error());
  if (!*listed) return io_error(std::string(kEscapesSharedRoot));
  return std::move(**listed);
}

// The real folders directly in `folder` below `root` (links and files left out), in listing order.
Result<std::vector<fs::path>> subfolders(const fs::path& root, const fs::path& folder) {
  auto entries = entries_of(root, folder);
  if (!entries) return entries.take_error();
  std::vector<fs::path> found;
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.info.type == platform::EntryType::Folder) found.push_back(folder / entry.name);
  }
  return found;
}

// Removes the entry `path` below `root` (a file, a link or an empty folder).
Result<void> remove_entry(const fs::path& root, const fs::path& path) {
  auto removed = platform::remove_beneath(root, path);
  if (!removed) return io_error(removed.error());
  if (!*removed) return io_error(std::string(kEscapesSharedRoot));
  return {};
}

// Removes the folder `folder` below `root` with everything in it; links are removed, not followed.
Result<void> remove_tree(const fs::path& root, const fs::path& folder) {
  auto entries = entries_of(root, folder);
  if (!entries) return entries.take_error();
  for (const platform::FolderEntry& entry : *entries) {
    const fs::path path = folder / entry.name;
    auto removed = entry.info.type == platform::EntryType::Folder ? remove_tree(root, path) : remove_entry(root, path);
    if (!removed) return removed;
  }
  return remove_entry(root, folder);
}

std::string name_text(const fs::path& path) { return utf8_lossy(path.filename().native()); }

// "20261216T101500Z": the UTC time to the second, in characters that every file system allows.
std::string file_name_time(UtcTime time) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  auto day = std::chrono::floor<std::chrono::days>(seconds);
  std::chrono::year_month_day date(day);
  std::chrono::hh_mm_ss clock(seconds - day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

// Whether anything below `folder` is not synced content: the walk does not follow links, and stops at
// the first such entry.
Result<bool> holds_local_work(const fs::path& root, const fs::path& folder) {
  auto entries = entries_of(root, folder);
  if (!entries) return entries.take_error();
  for (const platform::FolderEntry& entry : *entries) {
    const fs::path path = folder / entry.name;
    if (entry.info.type == platform::EntryType::Folder) {
      auto inner = holds_local_work(root, path);
      if (!inner || *inner) return inner;
      continue;
    }
    if (entry.info.type != platform::EntryType::File) return true;
    auto location = locate_shared_file(root, path);
    auto bytes = platform::read_file_beneath(root, path);
    if (!location || !bytes || !*bytes || !matches_synced_content(location->project_key, location->file_key, **bytes))
      return true;
  }
  return false;
}

// Moves `project` of the namespace folder `folder` into the folder of set-aside projects; answers where,
// or none when the way there leads out of the root (the project then stays where it is).
Result<std::optional<fs::path>> set_aside(const fs::path& root, const fs::path& folder, const fs::path& project) {
  fs::path target = root / kRemovedFolder / folder.filename() / project.filename();
  target += "-" + file_name_time(utc_now());
  auto moved = platform::move_beneath(root, project, target, fs::perms::all);
  if (!moved) return io_error(moved.error());
  if (!*moved) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(target));
}

Result<void> clean_project(const fs::path& root, const fs::path& folder, const fs::path& project,
                           const std::string& key) {
  auto local_work = holds_local_work(root, project);
  if (!local_work) return local_work.take_error();
  if (*local_work) {
    auto target = set_aside(root, folder, project);
    if (!target) return target.take_error();
    if (*target) {
      logf("[shared-sync] cleanup stale namespace: {}, local edits kept in {}", key, (*target)->string());
    } else {
      logf("[shared-sync] cleanup stale namespace: {}, local edits left in place: {}", key, kEscapesSharedRoot);
    }
  } else {
    logf("[shared-sync] cleanup stale namespace: {}", key);
    auto removed = remove_tree(root, project);
    if (!removed) return removed;
  }
  forget_synced_project(key);
  return {};
}

Result<void> clean_namespace(const fs::path& root, const fs::path& folder,
                             const std::set<std::string>& kept_keys) {
  auto projects = subfolders(root, folder);
  if (!projects) return projects.take_error();
  for (const fs::path& project : *projects) {
    std::string key = name_text(folder) + "/" + name_text(project);
    if (kept_keys.count(key) > 0) continue;
    auto cleaned = clean_project(root, folder, project, key);
    if (!cleaned) return cleaned;
  }
  auto left = entries_of(root, folder);
  if (!left) return left.take_error();
  if (left->empty()) static_cast<void>(platform::remove_beneath(root, folder));
  return {};
}

// Removes the temporary files that ended processes left anywhere below `folder` in the middle of a
// write (platform::remove_stale_temporary_beneath). Links are not followed and a folder that cannot be listed
// is passed over.
void remove_stale_temporaries(const fs::path& root, const fs::path& folder) {
  auto entries = platform::list_folder_beneath(root, folder);
  if (!entries || !*entries) return;
  for (const platform::FolderEntry& entry : **entries) {
    if (entry.info.type == platform::EntryType::Folder) remove_stale_temporaries(root, folder / entry.name);
    platform::remove_stale_temporary_beneath(root, folder, entry);
  }
}

}  // namespace

Result<void> clean_stale_folders(const fs::path& root, const std::set<std::string>& kept_keys) {
  if (!attributes_readable(root)) return {};
  remove_stale_temporaries(root, root);
  auto namespaces = subfolders(root, root);
  if (!namespaces) return namespaces.take_error();
  for (const fs::path& folder : *namespaces) {
    if (folder.filename() == kRemovedFolder) continue;
    auto cleaned = clean_namespace(root, folder, kept_keys);
    if (!cleaned) return cleaned;
  }
  return {};
}

}  // namespace tulvik
