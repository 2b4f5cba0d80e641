// tree_beneath.hpp on POSIX: every name is opened with O_NOFOLLOW from the descriptor of the folder that
// holds it, and removed with unlinkat relative to that descriptor. A file is removed only while the
// name still stands for the file that was read, unchanged (device, inode, size, last-write time).
#include "platform/tree_beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/beneath.hpp"
#include "support/text.hpp"

namespace tulvik::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int fd_of(const SystemHandle& handle) { return static_cast<int>(handle.native()); }

// The names in the open folder `folder`, "." and ".." left out; none when it cannot be listed.
std::optional<std::vector<fs::path>> names_in(int folder) {
  // The listing reads through a descriptor of its own, which closedir closes.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(::fcntl(folder, F_DUPFD_CLOEXEC, 0)), ::closedir);
  if (!listing) return std::nullopt;
  std::vector<fs::path> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) return errno == 0 ? std::optional(std::move(names)) : std::nullopt;
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

bool same_unchanged_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Removes the regular file `name` of `folder` when `may_go` takes its bytes and the name still stands
// for that file, unchanged. Answers whether it went.
bool remove_checked_file(int folder, const fs::path& name, const fs::path& relative, const TreeFileCheck& may_go) {
  // Without O_NONBLOCK, opening a pipe would wait for a writer.
  SystemHandle file(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!file || ::fstat(fd_of(file), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
  auto bytes = read_open_file(file);
  if (!bytes || !may_go(relative, *bytes)) return false;
  struct stat named {};
  if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_unchanged_file(opened, named) ||
      static_cast<size_t>(named.st_size) != bytes->size()) {
    return false;
  }
  return ::unlinkat(folder, name.c_str(), 0) == 0;
}

struct TreeWalk {
  const TreeFileCheck& may_go;
  const std::function<void(const fs::path&)>& listed;

  // Takes apart the entry `name` of `parent`, which lies at `path` and at `relative` below the tree's
  // top, `depth` levels below `parent` of the first call. Answers whether it went.
  bool take_apart(int parent, const fs::path& name, const fs::path& path, const fs::path& relative,
                  size_t depth) const {
    SystemHandle folder(::openat(parent, name.c_str(), kFolderFlags));
    // ENOTDIR: no folder (a file; on some systems a link); ELOOP: a link, which stays.
    if (!folder) return errno == ENOTDIR && remove_checked_file(parent, name, relative, may_go);
    if (depth > kMaxDepth) return false;
    auto names = names_in(fd_of(folder));
    if (!names) return false;
    if (listed) listed(path);
    bool emptied = true;
    for (const fs::path& inner : *names) {
      if (!take_apart(fd_of(folder), inner, path / inner, relative / inner, depth + 1)) emptied = false;
    }
    return emptied && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
  }
};

}  // namespace

Result<std::optional<Folder>> open_real_subfolder(const Folder& folder, const fs::path& name, bool make,
                                                  fs::perms mode) {
  const int parent = fd_of(folder.handle());
  SystemHandle opened(::openat(parent, name.c_str(), kFolderFlags));
  if (!opened && errno == ENOENT && make) {
    if (::mkdirat(parent, name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return fail(os_error_text(errno));
    }
    opened = SystemHandle(::openat(parent, name.c_str(), kFolderFlags));
  }
  if (!opened && (errno == ELOOP || errno == ENOTDIR)) return std::optional<Folder>();
  if (!opened) return fail(os_error_text(errno));
  return std::optional<Folder>(Folder(std::move(opened), folder.path() / name));
}

Result<void> move_entry_new(const Folder& from, const fs::path& name, const Folder& to, const fs::path& to_name) {
  const int source = fd_of(from.handle());
  const int target = fd_of(to.handle());
  int moved = ::renameat2(source, name.c_str(), target, to_name.c_str(), RENAME_NOREPLACE);
  // A file system without the step answers EINVAL, a kernel without renameat2 ENOSYS.
  if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
    moved = ::renameat(source, name.c_str(), target, to_name.c_str());
  }
  if (moved == 0) return {};
  const int error = errno;
  return fail(error == ENOENT ? ErrorKind::NotFound : ErrorKind::Other, os_error_text(error));
}

bool remove_empty_subfolder(const Folder& folder, const fs::path& name) {
  return ::unlinkat(fd_of(folder.handle()), name.c_str(), AT_REMOVEDIR) == 0;
}

bool remove_checked_tree(const Folder& folder, const fs::path& name, const TreeFileCheck& may_go,
                         const std::function<void(const fs::path&)>& listed) {
  return TreeWalk{may_go, listed}.take_apart(fd_of(folder.handle()), name, folder.path() / name, fs::path(), 0);
}

}  // namespace tulvik::platform
