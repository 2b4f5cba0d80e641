// The parts of files.hpp that are the same on every system.
#include "platform/files.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/beneath.hpp"
#include "platform/temporary_files.hpp"

namespace tulvik::platform {

namespace fs = std::filesystem;

namespace {

using NativeString = fs::path::string_type;
using NativeView = std::basic_string_view<fs::path::value_type>;

// In the system's own characters; the marker is plain ASCII.
const NativeString& temporary_marker() {
  static const NativeString marker = fs::path(".tmp-").native();
  return marker;
}

// The largest process id that a name may carry: what a POSIX pid_t holds.
constexpr uint64_t kMaxPid = std::numeric_limits<int32_t>::max();

// A decimal number as written by the name format: digits only, no leading zero unless it is "0".
std::optional<uint64_t> parse_decimal(NativeView digits) {
  if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (auto c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

fs::path folder_of(const fs::path& path) {
  return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

fs::path next_temporary_name(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  fs::path temporary = path;
  temporary += fmt::format(".tmp-{}-{}", current_process_id(), counter++);
  return temporary;
}

std::optional<TemporaryName> parse_temporary_name(const fs::path& file_name) {
  NativeView name = file_name.native();
  const NativeString& marker_text = temporary_marker();
  size_t marker = name.rfind(marker_text);
  if (marker == NativeView::npos || marker == 0) return std::nullopt;
  NativeView numbers = name.substr(marker + marker_text.size());
  size_t dash = numbers.find('-');
  if (dash == NativeView::npos) return std::nullopt;
  auto pid = parse_decimal(numbers.substr(0, dash));
  if (!pid || *pid == 0 || *pid > kMaxPid) return std::nullopt;
  if (!parse_decimal(numbers.substr(dash + 1))) return std::nullopt;
  return TemporaryName{NativeString(name.substr(0, marker)), ProcessId(static_cast<uint32_t>(*pid))};
}

Result<UtcTime> last_write_time(const fs::path& path) {
  auto metadata = entry_metadata(path);
  if (!metadata) return metadata.take_error();
  return metadata->modified;
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
  auto folder = open_folder(folder_of(path));
  if (!folder) return folder.take_error();
  return write_file_atomic(std::move(*folder), path.filename(), bytes, mode);
}

StagedFile::StagedFile(Folder folder, fs::path name, fs::path temporary)
    : folder_(std::move(folder)), name_(std::move(name)), temporary_(std::move(temporary)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      temporary_(std::exchange(other.temporary_, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    StagedFile dropped(std::move(*this));
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    temporary_ = std::exchange(other.temporary_, {});
  }
  return *this;
}

StagedFile::~StagedFile() {
  if (!temporary_.empty()) discard_temporary(*this);
}

Result<void> write_file_atomic(Folder folder, const fs::path& name, std::string_view bytes, fs::perms mode) {
  auto staged = stage_file(std::move(folder), name, bytes, mode);
  if (!staged) return staged.take_error();
  auto flushed = flush_staged({&*staged});
  if (!flushed) return flushed;
  auto placed = put_in_place(*staged);
  if (!placed) return placed;
  staged->placed();
  // Make the rename itself durable. The new content is in place whatever happens here, so a failure
  // is not reported: the caller must not think the old content still stands.
  flush_folder(staged->folder());
  return {};
}

bool is_stale_temporary_name(const fs::path& file_name) {
  auto name = parse_temporary_name(file_name);
  return name && !process_exists(name->pid);
}

bool remove_stale_temporary_beneath(const fs::path& root, const fs::path& folder, const FolderEntry& entry) {
  if (entry.info.type != EntryType::File || !is_stale_temporary_name(entry.name)) return false;
  static_cast<void>(remove_beneath(root, folder / entry.name));
  return true;
}

void remove_stale_temporary(const fs::path& path) {
  if (!is_stale_temporary_name(path.filename())) return;
  std::error_code error;
  if (fs::symlink_status(path, error).type() != fs::file_type::regular) return;
  (void)remove_file(path);
}

namespace {

// The files whose folder was last listed without finding a temporary file of theirs, with the folder's
// last-write time before that listing. Making a file in a folder changes its last-write time, so while
// that time stays the same the folder still holds none and need not be listed again. Only a folder
// that had not changed for a while counts: a file made in the same tick of the file system's clock as
// the change before it would leave the time as it was.
class QuietFolders {
 public:
  bool still_quiet(const fs::path& path, UtcTime modified) {
    std::lock_guard lock(mutex_);
    auto it = quiet_.find(path);
    return it != quiet_.end() && it->second == modified;
  }
  void remember(const fs::path& path, UtcTime modified) {
    std::lock_guard lock(mutex_);
    quiet_[path] = modified;
  }
  void forget(const fs::path& path) {
    std::lock_guard lock(mutex_);
    quiet_.erase(path);
  }

 private:
  std::mutex mutex_;
  std::map<fs::path, UtcTime> quiet_;
};

QuietFolders& quiet_folders() {
  static QuietFolders* folders = new QuietFolders;  // never destroyed: a store may open during exit
  return *folders;
}

constexpr std::chrono::seconds kQuietFor{2};

}  // namespace

void remove_stale_temporaries_of(const fs::path& path) {
  const fs::path folder = folder_of(path);
  Result<UtcTime> modified = platform::last_write_time(folder);
  if (modified && quiet_folders().still_quiet(path, *modified)) return;
  const NativeString target = path.filename().native();
  bool any_left = false;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    auto name = parse_temporary_name(it->path().filename());
    if (!name || name->target != target) continue;
    remove_stale_temporary(it->path());
    std::error_code unknown;
    any_left = any_left || fs::symlink_status(it->path(), unknown).type() != fs::file_type::not_found;
  }
  if (modified && !error && !any_left && *modified + kQuietFor < utc_now()) {
    quiet_folders().remember(path, *modified);
  } else {
    quiet_folders().forget(path);
  }
}

}  // namespace tulvik::platform
