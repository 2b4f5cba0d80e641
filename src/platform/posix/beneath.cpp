// The walk of beneath.hpp on POSIX: each name is opened from the folder before it with O_NOFOLLOW, so
// the system follows no link on its own; a link met on the way is read here and its target's names are
// walked in its place, from the folder that holds the link or, for an absolute target, from the root.
// The walk holds the root and the folder it stands in; ".." steps back by walking the names of the
// folders above again from the root, each a real folder opened with O_NOFOLLOW, so that a folder moved
// away meanwhile cannot lead the step outside.
#include "platform/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "support/text.hpp"

namespace tulvik::platform {

namespace fs = std::filesystem;

namespace {

// Links followed in one walk before it fails, the system's own limit for one path.
constexpr int kMaxLinks = 40;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error errno_error(int error) { return fail(os_error_text(error)); }

int fd_of(const SystemHandle& handle) { return static_cast<int>(handle.native()); }

struct Walk {
  fs::path root;
  fs::path canonical_root;     // the root with its own links resolved
  SystemHandle root_folder;
  SystemHandle here;           // the folder walked into last; none while the walk stands in the root
  std::vector<fs::path> path;  // the names of the real folders from the root to `here`
  std::deque<fs::path> names;  // still to walk; never empty while the walk goes on
  int links = 0;

  int here_fd() const { return fd_of(here ? here : root_folder); }
  SystemHandle take_here() { return here ? std::move(here) : std::move(root_folder); }
};

// The walk of `path` from `root`; none when the path does not begin with the root's names.
Result<std::optional<Walk>> start_walk(const fs::path& root, const fs::path& path) {
  fs::path relative = path.lexically_relative(root);
  if (relative.empty()) return std::optional<Walk>();
  if (static_cast<size_t>(std::distance(relative.begin(), relative.end())) > kMaxDepth) {
    return fail(std::string(kPathTooDeep));
  }
  SystemHandle root_folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_folder) return errno_error(errno);
  auto canonical = canonical_path(root);
  if (!canonical) return canonical.take_error();
  return std::optional<Walk>(
      Walk{root, std::move(*canonical), std::move(root_folder), {}, {}, {relative.begin(), relative.end()}, 0});
}

// The names of the absolute `target` below the root (as given or canonical); none when it lies
// outside.
std::optional<fs::path> below_root(const Walk& walk, const fs::path& target) {
  for (const fs::path* root : {&walk.root, &walk.canonical_root}) {
    fs::path relative = target.lexically_relative(*root);
    if (!relative.empty() && *relative.begin() != "..") return relative;
  }
  return std::nullopt;
}

// Steps into the folder `name`, opened from the folder walked last.
Result<void> step_into(Walk& walk, fs::path name, SystemHandle folder) {
  if (walk.path.size() == kMaxDepth) return fail(std::string(kPathTooDeep));
  walk.path.push_back(std::move(name));
  walk.here = std::move(folder);
  return {};
}

// Steps back to the folder above the one walked last. False when that would leave the root.
Result<bool> step_back(Walk& walk) {
  if (walk.path.empty()) return false;
  walk.path.pop_back();
  walk.here = SystemHandle();
  for (const fs::path& name : walk.path) {
    SystemHandle next(::openat(walk.here_fd(), name.c_str(), kFolderFlags));
    if (!next) return errno_error(errno);
    walk.here = std::move(next);
  }
  return true;
}

// Puts the names of the link `name`'s target, in the folder walked last, before the names left. False
// when the target is an absolute path outside the root. When `name` is no link, fails with
// `open_error`, the failure of opening it.
Result<bool> follow_link(Walk& walk, const fs::path& name, int open_error) {
  char target[PATH_MAX];
  ssize_t length = ::readlinkat(walk.here_fd(), name.c_str(), target, sizeof target);
  if (length < 0) return errno_error(errno == EINVAL ? open_error : errno);
  if (static_cast<size_t>(length) == sizeof target) return errno_error(ENAMETOOLONG);
  if (++walk.links > kMaxLinks) return errno_error(ELOOP);
  fs::path names(std::string(target, static_cast<size_t>(length)));
  if (names.is_absolute()) {
    auto below = below_root(walk, names);
    if (!below) return false;
    walk.here = SystemHandle();
    walk.path.clear();
    names = std::move(*below);
  }
  walk.names.insert(walk.names.begin(), names.begin(), names.end());
  return true;
}

// Whether the failure `error` of opening a name with O_NOFOLLOW may stand for a link: ELOOP, or ENOTDIR
// on some systems when a folder was asked for.
bool may_be_link(int error) { return error == ELOOP || error == ENOTDIR; }

// Walks the names left but the last one, which is then the only name left: never "..", nor empty.
// Folders that are missing are made with `make` when it is given. False when the walk leaves the root.
Result<bool> walk_to_last(Walk& walk, std::optional<mode_t> make) {
  for (;;) {
    fs::path& front = walk.names.front();
    if (front.empty()) front = ".";  // after a trailing separator
    if (front == "..") {
      walk.names.pop_front();
      auto back = step_back(walk);
      if (!back || !*back) return back;
      if (walk.names.empty()) walk.names.push_back(".");  // the folder stepped back to ends the walk
      continue;
    }
    if (walk.names.size() == 1) return true;
    fs::path name = std::move(front);
    walk.names.pop_front();
    if (name == ".") continue;
    SystemHandle opened(::openat(walk.here_fd(), name.c_str(), kFolderFlags));
    if (!opened && errno == ENOENT && make) {
      if (::mkdirat(walk.here_fd(), name.c_str(), *make) != 0 && errno != EEXIST) return errno_error(errno);
      opened = SystemHandle(::openat(walk.here_fd(), name.c_str(), kFolderFlags));
    }
    if (opened) {
      auto stepped = step_into(walk, std::move(name), std::move(opened));
      if (!stepped) return stepped.take_error();
      continue;
    }
    const int error = errno;
    if (!may_be_link(error)) return errno_error(error);
    auto followed = follow_link(walk, name, error);
    if (!followed || !*followed) return followed;
  }
}

// Walks the whole path as folders, making the missing ones with `make` when it is given: the folder
// reached, or none when the walk leaves the root.
Result<std::optional<SystemHandle>> walk_to_folder(Walk& walk, std::optional<mode_t> make) {
  walk.names.push_back(".");
  auto reached = walk_to_last(walk, make);
  if (!reached) return reached.take_error();
  if (!*reached) return std::optional<SystemHandle>();
  return std::optional<SystemHandle>(walk.take_here());
}

// Walks the path to its last name and takes `step(folder, name, link_error)` there: what the walk
// answers, or none when the name may be a link, with `link_error` set to the failure that says so. A
// link is followed and the walk goes on; a name that is no link fails with that failure. None when the
// walk leaves the root.
template <class T, class Step>
Result<std::optional<T>> walk_to_end(Walk& walk, Step step) {
  for (;;) {
    auto reached = walk_to_last(walk, std::nullopt);
    if (!reached) return reached.take_error();
    if (!*reached) return std::optional<T>();
    fs::path name = std::move(walk.names.front());
    walk.names.pop_front();
    int link_error = 0;
    Result<std::optional<T>> taken = step(walk.here_fd(), name, link_error);
    if (!taken || *taken) return taken;
    auto followed = follow_link(walk, name, link_error);
    if (!followed) return followed.take_error();
    if (!*followed) return std::optional<T>();
  }
}

EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Folder;
  if (S_ISLNK(mode)) return EntryType::Link;
  return EntryType::Other;
}

EntryInfo info_of(const struct stat& st) {
  return EntryInfo{type_of(st.st_mode), static_cast<uint64_t>(st.st_size),
                   UtcTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
}

// The entries of the open folder `folder`.
Result<std::vector<FolderEntry>> list_open_folder(SystemHandle folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd_of(folder)), ::closedir);
  if (!listing) return errno_error(errno);
  folder.release();
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return errno_error(errno);
      return entries;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno_error(errno);
    }
    entries.push_back({fs::path(name), info_of(st)});
  }
}

// The folder that holds `path` below `root`, reached without making anything, and the last name of
// `path` (never followed); none when the folder lies outside the root.
struct Parent {
  SystemHandle folder;
  fs::path name;
};

Result<std::optional<Parent>> walk_to_parent(const fs::path& root, const fs::path& path, std::optional<mode_t> make) {
  auto walk = start_walk(root, path);
  if (!walk) return walk.take_error();
  if (!*walk) return std::optional<Parent>();
  auto reached = walk_to_last(**walk, make);
  if (!reached) return reached.take_error();
  if (!*reached) return std::optional<Parent>();
  fs::path name = std::move((*walk)->names.front());
  return std::optional<Parent>(Parent{(*walk)->take_here(), std::move(name)});
}

}  // namespace

namespace {

// The folder `path` below `root`, with the missing levels made with `make` when it is set.
Result<std::optional<Folder>> folder_beneath(const fs::path& root, const fs::path& path,
                                             std::optional<mode_t> make) {
  auto walk = start_walk(root, path);
  if (!walk) return walk.take_error();
  if (!*walk) return std::optional<Folder>();
  auto reached = walk_to_folder(**walk, make);
  if (!reached) return reached.take_error();
  if (!*reached) return std::optional<Folder>();
  return std::optional<Folder>(Folder(std::move(**reached), path));
}

}  // namespace

Result<std::optional<Folder>> open_folder_beneath(const fs::path& root, const fs::path& path, fs::perms mode) {
  return folder_beneath(root, path, static_cast<mode_t>(mode));
}

Result<std::optional<std::string>> read_file_beneath(const fs::path& root, const fs::path& path) {
  auto walk = start_walk(root, path);
  if (!walk) return walk.take_error();
  if (!*walk) return std::optional<std::string>();
  auto opened = walk_to_end<SystemHandle>(
      **walk, [](int folder, const fs::path& name, int& link_error) -> Result<std::optional<SystemHandle>> {
    // Without O_NONBLOCK, opening a pipe would wait for a writer.
    SystemHandle file(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file && may_be_link(errno)) {
      link_error = errno;
      return std::optional<SystemHandle>();
    }
    if (!file) return errno_error(errno);
    struct stat st {};
    if (::fstat(fd_of(file), &st) != 0) return errno_error(errno);
    if (S_ISDIR(st.st_mode)) return errno_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularFile));
    return std::optional<SystemHandle>(std::move(file));
  });
  if (!opened) return opened.take_error();
  if (!*opened) return std::optional<std::string>();
  auto content = read_open_file(**opened);
  if (!content) return content.take_error();
  return std::optional<std::string>(std::move(*content));
}

Result<std::optional<EntryInfo>> entry_info_beneath(const fs::path& root, const fs::path& path) {
  auto walk = start_walk(root, path);
  if (!walk) return walk.take_error();
  if (!*walk) return std::optional<EntryInfo>();
  return walk_to_end<EntryInfo>(
      **walk, [](int folder, const fs::path& name, int& link_error) -> Result<std::optional<EntryInfo>> {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_error(errno);
    if (S_ISLNK(st.st_mode)) {
      link_error = ELOOP;
      return std::optional<EntryInfo>();
    }
    return std::optional<EntryInfo>(info_of(st));
  });
}

Result<std::optional<std::vector<FolderEntry>>> list_folder_beneath(const fs::path& root, const fs::path& path) {
  auto walk = start_walk(root, path);
  if (!walk) return walk.take_error();
  if (!*walk) return std::optional<std::vector<FolderEntry>>();
  auto reached = walk_to_folder(**walk, std::nullopt);
  if (!reached) return reached.take_error();
  if (!*reached) return std::optional<std::vector<FolderEntry>>();
  auto entries = list_open_folder(std::move(**reached));
  if (!entries) return entries.take_error();
  return std::optional<std::vector<FolderEntry>>(std::move(*entries));
}

Result<bool> remove_beneath(const fs::path& root, const fs::path& path) {
  auto parent = walk_to_parent(root, path, std::nullopt);
  if (!parent) return parent.take_error();
  if (!*parent) return false;
  const int folder = fd_of((*parent)->folder);
  const char* name = (*parent)->name.c_str();
  if (::unlinkat(folder, name, 0) == 0) return true;
  // A folder: EISDIR on Linux, EPERM where POSIX leaves it open.
  if ((errno != EISDIR && errno != EPERM) || ::unlinkat(folder, name, AT_REMOVEDIR) != 0) return errno_error(errno);
  return true;
}

Result<std::optional<Folder>> find_folder_beneath(const fs::path& root, const fs::path& path) {
  return folder_beneath(root, path, std::nullopt);
}

}  // namespace tulvik::platform
