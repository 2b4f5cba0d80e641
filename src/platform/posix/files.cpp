#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "support/text.hpp"

namespace tulvik::platform {

namespace fs = std::filesystem;

namespace {

Error errno_error() { return fail(os_error_text(errno)); }

// Closes a file descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Points `target` at `fd` so that child processes inherit it.
Result<void> duplicate_onto(int fd, int target) {
  if (fd == target) {
    // dup2 onto itself keeps the close-on-exec flag; clear it explicitly.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) return errno_error();
    return {};
  }
  while (::dup2(fd, target) < 0) {
    if (errno != EINTR) return errno_error();
  }
  return {};
}

// The folder that holds `path`: "." for a bare name.
fs::path folder_of(const fs::path& path) {
  return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

constexpr std::string_view kTemporaryMarker = ".tmp-";

// Fresh temporary names tried before a write gives up. A name is taken only by a leftover of an earlier
// process that had the same id, or when `path` cannot name a file of its own (a NUL byte cuts every
// name short at the same place).
constexpr int kTemporaryAttempts = 100;

// Creates a new file with a name of its own beside `path`: "<name>.tmp-<pid>-<n>".
Result<int> create_temporary(const fs::path& path, fs::path& temporary, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 1;; ++attempt) {
    temporary = path;
    temporary += fmt::format("{}{}-{}", kTemporaryMarker, current_process_id(), counter++);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt == kTemporaryAttempts) return errno_error();
  }
}

// A decimal number as written by the name format: digits only, no leading zero unless it is "0".
std::optional<uint64_t> parse_decimal(std::string_view digits) {
  if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// The parts of a temporary file name "<target>.tmp-<pid>-<n>".
struct TemporaryName {
  std::string_view target;
  pid_t pid;
};

std::optional<TemporaryName> parse_temporary_name(std::string_view name) {
  size_t marker = name.rfind(kTemporaryMarker);
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  std::string_view numbers = name.substr(marker + kTemporaryMarker.size());
  size_t dash = numbers.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto pid = parse_decimal(numbers.substr(0, dash));
  constexpr uint64_t kMaxPid = std::numeric_limits<pid_t>::max();
  if (!pid || *pid == 0 || *pid > kMaxPid) return std::nullopt;
  if (!parse_decimal(numbers.substr(dash + 1))) return std::nullopt;
  return TemporaryName{name.substr(0, marker), static_cast<pid_t>(*pid)};
}

// Writes the temporary file completely and flushes it to disk.
Result<void> fill_temporary(int fd, std::string_view bytes, const struct stat* existing) {
  if (existing != nullptr && ::fchmod(fd, existing->st_mode & 07777) != 0) return errno_error();
  auto written = write_all(fd, bytes);
  if (!written) return written;
  if (::fsync(fd) != 0) return errno_error();
  return {};
}

}  // namespace

Result<EntryMetadata> entry_metadata(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_error();
  return EntryMetadata{
      static_cast<uint64_t>(st.st_size),
      UtcTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
}

Result<UtcTime> last_write_time(const fs::path& path) {
  auto metadata = entry_metadata(path);
  if (!metadata) return metadata.take_error();
  return metadata->modified;
}

Result<fs::path> canonical_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return errno_error();
  fs::path result(resolved);
  std::free(resolved);
  return result;
}

Result<void> create_folders(const fs::path& path, fs::perms mode) {
  fs::path level;
  for (const fs::path& part : path) {
    level /= part;
    if (::mkdir(level.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return errno_error();
  }
  // EEXIST also stands for a file of that name.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno_error();
  if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  return {};
}

Result<int> open_append_only(const fs::path& path, fs::perms mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return errno_error();
  // The mode given to open applies to a new file only, and less the umask.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    Error error = errno_error();
    ::close(fd);
    return error;
  }
  return fd;
}

Result<void> redirect_standard_streams(int fd) {
  auto out = duplicate_onto(fd, STDOUT_FILENO);
  if (!out) return out;
  return duplicate_onto(fd, STDERR_FILENO);
}

Result<std::string> read_file(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno_error();
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
  // An existing file keeps its permissions; a new one gets `mode` (less the umask, as any new file).
  struct stat existing {};
  bool exists = ::stat(path.c_str(), &existing) == 0;
  fs::path temporary;
  auto created = create_temporary(path, temporary, static_cast<mode_t>(mode));
  if (!created) return created.take_error();
  Result<void> filled;
  {
    FileDescriptor fd(*created);
    filled = fill_temporary(fd.get(), bytes, exists ? &existing : nullptr);
  }
  if (filled && ::rename(temporary.c_str(), path.c_str()) != 0) filled = errno_error();
  if (!filled) {
    ::unlink(temporary.c_str());
    return filled;
  }
  // Make the rename itself durable. The new content is in place whatever happens here, so a failure
  // is not reported: the caller must not think the old content still stands.
  FileDescriptor folder_fd(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.get() >= 0) ::fsync(folder_fd.get());
  return {};
}

void remove_stale_temporary(const fs::path& path) {
  const fs::path file_name = path.filename();
  auto name = parse_temporary_name(file_name.native());
  if (!name || process_exists(name->pid)) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  ::unlink(path.c_str());
}

void remove_stale_temporaries_of(const fs::path& path) {
  const std::string target = path.filename().native();
  std::error_code error;
  for (fs::directory_iterator it(folder_of(path), error), end; !error && it != end; it.increment(error)) {
    const fs::path file_name = it->path().filename();
    auto name = parse_temporary_name(file_name.native());
    if (name && name->target == target) remove_stale_temporary(it->path());
  }
}

unsigned current_process_id() { return static_cast<unsigned>(::getpid()); }

}  // namespace tulvik::platform
