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
#include "platform/tree_beneath.hpp"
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

// Moves the stale `project` of the open namespace folder `space`, in one step and replacing nothing, to
// `name` in the folder for its namespace in `removed` (the folder of set-aside projects), so that what
// is written at its old path afterwards is a new folder that stays, and takes it apart there: each file
// goes once its bytes are seen to be the synced ones, each folder once it is empty. Answers whether it
// went whole; none, with nothing moved, when the folder for its namespace is a link or no folder. Error
// kind NotFound: the project was gone before it could be moved.
Result<std::optional<bool>> take_apart_aside(const fs::path& root, const platform::Folder& space,
                                             const platform::Folder& removed, const fs::path& project,
                                             const fs::path& name, const FolderListed& listed) {
  auto aside = platform::open_real_subfolder(removed, project.parent_path().filename(), true, fs::perms::all);
  if (!aside) return io_error(aside.error());
  if (!*aside) return std::optional<bool>();
  auto moved = platform::move_entry_new(space, project.filename(), **aside, name);
  if (!moved) return moved.error_kind() == ErrorKind::NotFound ? moved.take_error() : io_error(moved.error());
  auto synced = [&](const fs::path& relative, std::string_view bytes) {
    auto location = locate_shared_file(root, project / relative);
    return location && matches_synced_content(location->project_key, location->file_key, bytes);
  };
  return std::optional<bool>(platform::remove_checked_tree(**aside, name, synced, listed));
}

Result<void> clean_project(const fs::path& root, const platform::Folder& root_folder, const platform::Folder& space,
                           const fs::path& project, const std::string& key, const FolderListed& listed) {
  const fs::path folder = project.parent_path();
  fs::path name = project.filename();
  name += "-" + file_name_time(utc_now());
  auto removed = platform::open_real_subfolder(root_folder, kRemovedFolder, true, fs::perms::all);
  if (!removed) return io_error(removed.error());
  std::optional<bool> gone;
  if (*removed) {
    auto taken = take_apart_aside(root, space, **removed, project, name, listed);
    // Gone already: another cycle's clean-up took it.
    if (!taken && taken.error_kind() == ErrorKind::NotFound) return {};
    if (!taken) return taken.take_error();
    gone = *taken;
  }
  if (!gone) {
    logf("[shared-sync] cleanup stale namespace: {}, local edits left in place: {}", key, kEscapesSharedRoot);
  } else if (*gone) {
    logf("[shared-sync] cleanup stale namespace: {}", key);
    if (platform::remove_empty_subfolder(**removed, folder.filename())) {
      removed->reset();  // a folder held open cannot be removed everywhere
      static_cast<void>(platform::remove_empty_subfolder(root_folder, kRemovedFolder));
    }
  } else {
    logf("[shared-sync] cleanup stale namespace: {}, local edits kept in {}", key,
         (root / kRemovedFolder / folder.filename() / name).string());
  }
  forget_synced_project(key);
  return {};
}

Result<void> clean_namespace(const fs::path& root, const platform::Folder& root_folder, const fs::path& folder,
                             const std::set<std::string>& kept_keys, const FolderListed& listed) {
  auto projects = subfolders(root, folder);
  if (!projects) return projects.take_error();
  auto space = platform::open_real_subfolder(root_folder, folder.filename(), false, fs::perms::all);
  if (!space) return io_error(space.error());
  // No longer a real folder: a link put in its place is not followed.
  if (!*space) return {};
  for (const fs::path& project : *projects) {
    std::string key = name_text(folder) + "/" + name_text(project);
    if (kept_keys.count(key) > 0) continue;
    auto cleaned = clean_project(root, root_folder, **space, project, key, listed);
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

Result<void> clean_stale_folders(const fs::path& root, const std::set<std::string>& kept_keys,
                                 const FolderListed& listed) {
  if (!attributes_readable(root)) return {};
  remove_stale_temporaries(root, root);
  auto namespaces = subfolders(root, root);
  if (!namespaces) return namespaces.take_error();
  auto root_folder = platform::open_folder(root);
  if (!root_folder) return io_error(root_folder.error());
  for (const fs::path& folder : *namespaces) {
    if (folder.filename() == kRemovedFolder) continue;
    auto cleaned = clean_namespace(root, *root_folder, folder, kept_keys, listed);
    if (!cleaned) return cleaned;
  }
  return {};
}

}  // namespace tulvik
