#include "shared_sync_cleanup.hpp"

#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "shared_sync_index.hpp"
#include "shared_sync_paths.hpp"
#include "features/journal/sync_support.hpp"
#include "platform/files.hpp"
#include "support/log.hpp"
#include "support/rfc3339.hpp"
#include "support/text.hpp"

namespace tulvik {

namespace fs = std::filesystem;

namespace {

// The real folders directly in `folder` (links and files left out), in the order the system lists them.
Result<std::vector<fs::path>> subfolders(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; it != end; it.increment(error)) {
    if (error) break;
    fs::file_status status = it->symlink_status(error);
    if (error) break;
    if (status.type() == fs::file_type::directory) found.push_back(it->path());
  }
  if (error) return io_error_to_sync_error(error);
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

// Whether anything below `project` is not synced content: the walk does not follow links, and stops at
// the first such entry.
Result<bool> holds_local_work(const fs::path& root, const fs::path& project) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(project, error), end; it != end; it.increment(error)) {
    if (error) break;
    fs::file_status status = it->symlink_status(error);
    if (error) break;
    if (status.type() == fs::file_type::directory) continue;
    if (status.type() != fs::file_type::regular) return true;
    auto location = locate_shared_file(root, it->path());
    auto bytes = platform::read_file(it->path());
    if (!location || !bytes || !matches_synced_content(location->project_key, location->file_key, *bytes))
      return true;
  }
  if (error) return io_error_to_sync_error(error);
  return false;
}

// Moves `project` of the namespace folder `folder` into the folder of set-aside projects; answers where.
Result<fs::path> set_aside(const fs::path& root, const fs::path& folder, const fs::path& project) {
  fs::path parent = root / kRemovedFolder / folder.filename();
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return io_error_to_sync_error(error);
  fs::path target = parent / project.filename();
  target += "-" + file_name_time(utc_now());
  fs::rename(project, target, error);
  if (error) return io_error_to_sync_error(error);
  return target;
}

Result<void> clean_project(const fs::path& root, const fs::path& folder, const fs::path& project,
                           const std::string& key) {
  auto local_work = holds_local_work(root, project);
  if (!local_work) return local_work.take_error();
  if (*local_work) {
    auto target = set_aside(root, folder, project);
    if (!target) return target.take_error();
    logf("[shared-sync] cleanup stale namespace: {}, local edits kept in {}", key, target->string());
  } else {
    logf("[shared-sync] cleanup stale namespace: {}", key);
    std::error_code error;
    fs::remove_all(project, error);
    if (error) return io_error_to_sync_error(error);
  }
  forget_synced_project(key);
  return {};
}

Result<void> clean_namespace(const fs::path& root, const fs::path& folder,
                             const std::set<std::string>& kept_keys) {
  auto projects = subfolders(folder);
  if (!projects) return projects.take_error();
  for (const fs::path& project : *projects) {
    std::string key = name_text(folder) + "/" + name_text(project);
    if (kept_keys.count(key) > 0) continue;
    auto cleaned = clean_project(root, folder, project, key);
    if (!cleaned) return cleaned;
  }
  std::error_code error;
  bool empty = fs::is_empty(folder, error);
  if (error) return io_error_to_sync_error(error);
  if (empty) fs::remove(folder, error);
  return {};
}

// Removes the temporary files that ended processes left anywhere below the root in the middle of a
// write (platform::remove_stale_temporary). Links are not followed and a folder that may not be read is
// passed over; any other failure to list ends the search until the next cycle.
void remove_stale_temporaries(const fs::path& root) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    platform::remove_stale_temporary(it->path());
  }
}

}  // namespace

Result<void> clean_stale_folders(const fs::path& root, const std::set<std::string>& kept_keys) {
  if (!attributes_readable(root)) return {};
  remove_stale_temporaries(root);
  auto namespaces = subfolders(root);
  if (!namespaces) return namespaces.take_error();
  for (const fs::path& folder : *namespaces) {
    if (folder.filename() == kRemovedFolder) continue;
    auto cleaned = clean_namespace(root, folder, kept_keys);
    if (!cleaned) return cleaned;
  }
  return {};
}

}  // namespace tulvik
