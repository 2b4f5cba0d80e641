// The walk of beneath.hpp on POSIX: each name is opened from the folder before it with O_NOFOLLOW, so
// the system follows no link on its own; a link met on the way is read here and its target's names are
// walked in its place, from the folder that holds the link or, for an absolute target, from the root.
#include "platform/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <utility>
#include <vector>

#include "support/text.hpp"

namespace tulvik::platform {

namespace fs = std::filesystem;

namespace {

// Links followed in one walk before it fails, the system's own limit for one path.
constexpr int kMaxLinks = 40;

Error errno_error(int error) { return fail(os_error_text(error)); }

int fd_of(const SystemHandle& handle) { return static_cast<int>(handle.native()); }

struct Walk {
  fs::path root;
  fs::path canonical_root;            // the root with its own links resolved
  std::vector<SystemHandle> folders;  // the root first, then each folder walked into
  std::deque<fs::path> names;         // still to walk; never empty while the walk goes on
  int links = 0;

  int here() const { return fd_of(folders.back()); }
};

// The walk of `path` from `root`; none when the path does not begin with the root's names.
Result<std::optional<Walk>> start_walk(const fs::path& root, const fs::path& path) {
  fs::path relative = path.lexically_relative(root);
  if (relative.empty()) return std::optional<Walk>();
  SystemHandle root_folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_folder) return errno_error(errno);
  auto canonical = canonical_path(root);
  if (!canonical) return canonical.take_error();
  Walk walk{root, std::move(*canonical), {}, {relative.begin(), relative.end()}, 0};
  walk.folders.push_back(std::move(root_folder));
  return std::optional<Walk>(std::move(walk));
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

// Puts the names of the link `name`'s target, in the folder walked last, before the names left. False
// when the target is an absolute path outside the root. When `name` is no link, fails with
// `open_error`, the failure of opening it.
Result<bool> follow_link(Walk& walk, const fs::path& name, int open_error) {
  char target[PATH_MAX];
  ssize_t length = ::readlinkat(walk.here(), name.c_str(), target, sizeof target);
  if (length < 0) return errno_error(errno == EINVAL ? open_error : errno);
  if (static_cast<size_t>(length) == sizeof target) return errno_error(ENAMETOOLONG);
  if (++walk.links > kMaxLinks) return errno_error(ELOOP);
  fs::path names(std::string(target, static_cast<size_t>(length)));
  if (names.is_absolute()) {
    auto below = below_root(walk, names);
    if (!below) return false;
    walk.folders.erase(walk.folders.begin() + 1, walk.folders.end());
    names = std::move(*below);
  }
  walk.names.insert(walk.names.begin(), names.begin(), names.end());
  return true;
}

// Walks the names left: each but the last is a folder; the last is opened with `last_flags`. Folders
// that are missing are made with `make` when it is given. Answers the last one open, or none when the
// walk leaves the root.
Result<std::optional<SystemHandle>> walk_to_end(Walk& walk, int last_flags, std::optional<mode_t> make) {
  for (;;) {
    fs::path name = std::move(walk.names.front());
    walk.names.pop_front();
    const bool last = walk.names.empty();
    if (name == "..") {
      if (walk.folders.size() == 1) return std::optional<SystemHandle>();
      walk.folders.pop_back();
      if (!last) continue;
      name = ".";  // the folder stepped back to is the end of the walk
    }
    if (name.empty()) name = ".";  // after a trailing separator
    const int flags = (last ? last_flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
    SystemHandle opened(::openat(walk.here(), name.c_str(), flags));
    if (!opened && errno == ENOENT && make && (flags & O_DIRECTORY)) {
      if (::mkdirat(walk.here(), name.c_str(), *make) != 0 && errno != EEXIST) return errno_error(errno);
      opened = SystemHandle(::openat(walk.here(), name.c_str(), flags));
    }
    if (opened) {
      if (last) return std::optional<SystemHandle>(std::move(opened));
      walk.folders.push_back(std::move(opened));
      continue;
    }
    // A link opened without being followed fails with ELOOP (ENOTDIR on some systems, as a folder).
    const int error = errno;
    if (error != ELOOP && error != ENOTDIR) return errno_error(error);
    auto followed = follow_link(walk, name, error);
    if (!followed) return followed.take_error();
    if (!*followed) return std::optional<SystemHandle>();
  }
}

}  // namespace

Result<std::optional<Folder>> open_folder_beneath(const fs::path& root, const fs::path& path, fs::perms mode) {
  auto walk = start_walk(root, path);
  if (!walk) return walk.take_error();
  if (!*walk) return std::optional<Folder>();
  auto reached = walk_to_end(**walk, O_RDONLY | O_DIRECTORY, static_cast<mode_t>(mode));
  if (!reached) return reached.take_error();
  if (!*reached) return std::optional<Folder>();
  return std::optional<Folder>(Folder(std::move(**reached), path));
}

Result<std::optional<std::string>> read_file_beneath(const fs::path& root, const fs::path& path) {
  auto walk = start_walk(root, path);
  if (!walk) return walk.take_error();
  if (!*walk) return std::optional<std::string>();
  auto reached = walk_to_end(**walk, O_RDONLY, std::nullopt);
  if (!reached) return reached.take_error();
  if (!*reached) return std::optional<std::string>();
  auto content = read_open_file(**reached);
  if (!content) return content.take_error();
  return std::optional<std::string>(std::move(*content));
}

}  // namespace tulvik::platform
