#include "platform/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "platform/temporary_files.hpp"
#include "support/text.hpp"

namespace tulvik::platform {

namespace fs = std::filesystem;

namespace {

Error errno_error() { return fail(os_error_text(errno)); }

int fd_of(const SystemHandle& file) { return static_cast<int>(file.native()); }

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

int fd_of(const Folder& folder) { return fd_of(folder.handle()); }

// Creates a new file with a name of its own beside the file `name` of `folder` (see temporary_files.hpp).
Result<int> create_temporary(const Folder& folder, const fs::path& name, fs::path& temporary, mode_t mode) {
  for (int attempt = 1;; ++attempt) {
    temporary = next_temporary_name(name);
    int fd = ::openat(fd_of(folder), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt == kTemporaryAttempts) return errno_error();
  }
}

// Flushes the file `name` of `folder` to disk, or the whole file system that holds it.
Result<void> flush_file(const Folder& folder, const fs::path& name, bool whole_file_system) {
  SystemHandle file(::openat(fd_of(folder), name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return errno_error();
  if ((whole_file_system ? ::syncfs(fd_of(file)) : ::fsync(fd_of(file))) != 0) return errno_error();
  return {};
}

}  // namespace

Result<Folder> open_folder(const fs::path& path) {
  SystemHandle folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return errno_error();
  return Folder(std::move(folder), path);
}

Result<StagedFile> stage_file(Folder folder, const fs::path& name, std::string_view bytes, fs::perms mode) {
  // An existing file keeps its permissions; a new one gets `mode` (less the umask, as any new file).
  struct stat existing {};
  bool exists = ::fstatat(fd_of(folder), name.c_str(), &existing, 0) == 0;
  fs::path temporary;
  auto created = create_temporary(folder, name, temporary, static_cast<mode_t>(mode));
  if (!created) return created.take_error();
  SystemHandle file(*created);
  StagedFile staged(std::move(folder), name, temporary);
  if (exists && ::fchmod(fd_of(file), existing.st_mode & 07777) != 0) return errno_error();
  auto written = write_all(fd_of(file), bytes);
  if (!written) return written.take_error();
  return staged;
}

Result<void> flush_staged(const std::vector<const StagedFile*>& files) {
  // One file: its own flush. Several: one flush of each file system that holds some of them, far
  // cheaper than one per file, though it also writes out whatever else waits on that file system.
  if (files.size() == 1) return flush_file(files.front()->folder(), files.front()->temporary(), false);
  std::set<dev_t> flushed;
  for (const StagedFile* file : files) {
    struct stat st {};
    if (::fstatat(fd_of(file->folder()), file->temporary().c_str(), &st, 0) != 0) return errno_error();
    if (!flushed.insert(st.st_dev).second) continue;
    auto done = flush_file(file->folder(), file->temporary(), true);
    if (!done) return done;
  }
  return {};
}

Result<void> put_in_place(const StagedFile& file) {
  const int folder = fd_of(file.folder());
  if (::renameat(folder, file.temporary().c_str(), folder, file.name().c_str()) != 0) return errno_error();
  return {};
}

void discard_temporary(const StagedFile& file) { ::unlinkat(fd_of(file.folder()), file.temporary().c_str(), 0); }

void flush_folder(const Folder& folder) { ::fsync(fd_of(folder)); }

void SystemHandle::close() {
  if (native_ != kNone) ::close(static_cast<int>(std::exchange(native_, kNone)));
}

Result<EntryMetadata> entry_metadata(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_error();
  return EntryMetadata{
      static_cast<uint64_t>(st.st_size),
      UtcTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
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

Result<SystemHandle> open_append_only(const fs::path& path, fs::perms mode) {
  SystemHandle file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!file) return errno_error();
  // The mode given to open applies to a new file only, and less the umask.
  if (::fchmod(fd_of(file), static_cast<mode_t>(mode)) != 0) return errno_error();
  return file;
}

Result<void> redirect_standard_streams(SystemHandle file) {
  const int fd = fd_of(file);
  // The file may itself be standard output or error already (when one was closed before it opened):
  // that descriptor stays open.
  if (fd == STDOUT_FILENO || fd == STDERR_FILENO) file.release();
  auto out = duplicate_onto(fd, STDOUT_FILENO);
  if (!out) return out;
  return duplicate_onto(fd, STDERR_FILENO);
}

Result<void> exchange_entries(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  // A file system without the exchange answers EINVAL, a kernel without renameat2 ENOSYS.
  if (errno == EINVAL || errno == ENOSYS) return fail(ErrorKind::Unsupported, os_error_text(errno));
  return errno_error();
}

Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return errno_error();
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  SystemHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return errno_error();
  return read_open_file(file);
}

Result<std::string> read_open_file(const SystemHandle& file) {
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd_of(file), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

unsigned current_process_id() { return static_cast<unsigned>(::getpid()); }

}  // namespace tulvik::platform
