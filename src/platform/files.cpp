// The parts of files.hpp that are the same on every system.
#include "platform/files.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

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

StagedFile::StagedFile(fs::path target, fs::path temporary)
    : target_(std::move(target)), temporary_(std::move(temporary)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::exchange(other.temporary_, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    StagedFile dropped(std::move(*this));
    target_ = std::move(other.target_);
    temporary_ = std::exchange(other.temporary_, {});
  }
  return *this;
}

StagedFile::~StagedFile() {
  if (!temporary_.empty()) (void)remove_file(temporary_);
}

std::vector<Result<void>> commit_staged_files(std::vector<StagedFile>& files) {
  std::vector<StagedFile> staged = std::exchange(files, {});
  const Result<void> flushed = flush_staged(staged);
  std::vector<Result<void>> outcomes;
  outcomes.reserve(staged.size());
  for (StagedFile& file : staged) {
    Result<void> placed = flushed ? put_in_place(file) : flushed;
    if (placed) file.placed();
    outcomes.push_back(std::move(placed));
  }
  return outcomes;
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
  auto staged = stage_file(path, bytes, mode);
  if (!staged) return staged.take_error();
  std::vector<StagedFile> one;
  one.push_back(std::move(*staged));
  Result<void> placed = std::move(commit_staged_files(one).front());
  if (!placed) return placed;
  // Make the rename itself durable. The new content is in place whatever happens here, so a failure
  // is not reported: the caller must not think the old content still stands.
  flush_folder_of(path);
  return {};
}

void remove_stale_temporary(const fs::path& path) {
  auto name = parse_temporary_name(path.filename());
  if (!name || process_exists(name->pid)) return;
  std::error_code error;
  if (fs::symlink_status(path, error).type() != fs::file_type::regular) return;
  (void)remove_file(path);
}

void remove_stale_temporaries_of(const fs::path& path) {
  const NativeString target = path.filename().native();
  std::error_code error;
  for (fs::directory_iterator it(folder_of(path), error), end; !error && it != end; it.increment(error)) {
    auto name = parse_temporary_name(it->path().filename());
    if (name && name->target == target) remove_stale_temporary(it->path());
  }
}

}  // namespace tulvik::platform
