#include "features/shared_sync/shared_sync_cleanup.hpp"

#include <system_error>
#include <vector>

#include "features/journal/sync_support.hpp"
#include "support/log.hpp"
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

Result<void> clean_namespace(const fs::path& folder, const std::set<std::string>& kept_keys) {
  auto projects = subfolders(folder);
  if (!projects) return projects.take_error();
  for (const fs::path& project : *projects) {
    std::string key = name_text(folder) + "/" + name_text(project);
    if (kept_keys.count(key) > 0) continue;
    logf("[shared-sync] cleanup stale namespace: {}", key);
    std::error_code error;
    fs::remove_all(project, error);
    if (error) return io_error_to_sync_error(error);
  }
  std::error_code error;
  bool empty = fs::is_empty(folder, error);
  if (error) return io_error_to_sync_error(error);
  if (empty) fs::remove(folder, error);
  return {};
}

}  // namespace

Result<void> clean_stale_folders(const fs::path& root, const std::set<std::string>& kept_keys) {
  if (!attributes_readable(root)) return {};
  auto namespaces = subfolders(root);
  if (!namespaces) return namespaces.take_error();
  for (const fs::path& folder : *namespaces) {
    auto cleaned = clean_namespace(folder, kept_keys);
    if (!cleaned) return cleaned;
  }
  return {};
}

}  // namespace tulvik
