/*
 * Reports changes in folder trees through inotify, which watches single folders, so each folder
 * found gets a watch of its own and a map leads from the watch descriptor back to the path. One
 * thread polls, turns events into paths and runs the callback. It also adds and drops watches as
 * folders appear and move away, while callers add trees from their own threads, so the map is
 * locked. An eventfd wakes the thread to end it.
 */
#include "platform/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "support/text.hpp"

namespace tulvik::platform {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kEventMask =
    IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;

Error errno_error() { return fail(os_error_text(errno)); }

// Whether `path` is `folder` or lies below it, compared name by name.
bool is_within(const fs::path& path, const fs::path& folder) {
  // Whole names are compared: /a/bc is not within /a/b, while /a/b itself and /a/b/c are.
  auto [folder_end, path_end] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end();
}

FsEventKind kind_of(uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return FsEventKind::Create;
  if (mask & IN_MODIFY) return FsEventKind::Modify;
  if (mask & (IN_DELETE | IN_MOVED_FROM)) return FsEventKind::Remove;
  return FsEventKind::Other;
}

class InotifyWatcher final : public FsWatcher {
 public:
  InotifyWatcher(int inotify_fd, int wake_fd, FsWatchCallback callback)
      : inotify_fd_(inotify_fd), wake_fd_(wake_fd), callback_(std::move(callback)) {
    thread_ = std::thread([this] { run(); });
  }

  ~InotifyWatcher() override {
    uint64_t one = 1;
    // The write makes the eventfd readable, which ends run(); only after the join may the
    // descriptors close. A thread cannot join itself, so the callback must not destroy the
    // watcher.
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(inotify_fd_);
    ::close(wake_fd_);
  }

  Result<void> watch_recursive(const fs::path& folder) override {
    return add_tree(folder, Level::Top, nullptr);
  }

 private:
  // The folder given to watch_recursive (a link to a folder is followed, and it must exist), or one
  // below it (a link is not followed, and a folder that is gone before it could be watched is passed
  // over).
  enum class Level { Top, Below };

  // Watches `folder` and the folders below it. When `found` is given, every entry met below `folder` is
  // added to it.
  Result<void> add_tree(const fs::path& folder, Level level, std::vector<fs::path>* found) {
    uint32_t mask = level == Level::Top ? kEventMask : kEventMask | IN_DONT_FOLLOW;
    // The watch comes before the listing, so an entry made in between is not missed, though it may
    // be both listed and reported.
    int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), mask);
    if (wd < 0) {
      if (errno == ENOENT && level == Level::Below) return {};
      return fail(fmt::format("{}: {}", folder.string(), os_error_text(errno)));
    }
    {
      // Held for this one write only: the recursion below locks the same non-recursive mutex.
      std::lock_guard lock(mutex_);
      folders_[wd] = folder;
    }
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (found != nullptr) found->push_back(it->path());
      std::error_code type_error;
      if (it->symlink_status(type_error).type() != fs::file_type::directory) continue;
      auto added = add_tree(it->path(), Level::Below, found);
      if (!added) return added;
    }
    return {};
  }

  // Stops watching `folder` and every folder below it.
  void forget_tree(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (is_within(it->second, folder)) {
        ::inotify_rm_watch(inotify_fd_, it->first);
        // Removing the watch queues an IN_IGNORED, which handle() then drops because the entry is
        // gone.
        it = folders_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void run() {
    // Aligned for inotify_event; room for many events per read.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        callback_(errno_error());
        return;
      }
      // Looked at before the read, so that stopping does not wait for queued events.
      if (fds[1].revents != 0) return;
      ssize_t length = ::read(inotify_fd_, buffer, sizeof buffer);
      if (length < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        callback_(errno_error());
        return;
      }
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        handle(*event);
        // len counts the name with its null padding: a header of 16 bytes and a len of 16 step by
        // 32.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void handle(const inotify_event& event) {
    // An overflow carries the descriptor -1, so the lookup below would drop it silently.
    if (event.mask & IN_Q_OVERFLOW) {
      callback_(fail("event queue overflowed"));
      return;
    }
    fs::path path;
    {
      std::lock_guard lock(mutex_);
      auto it = folders_.find(event.wd);
      if (it == folders_.end()) return;
      if (event.mask & IN_IGNORED) {
        folders_.erase(it);
        return;
      }
      path = it->second;
    }
    if (event.len > 0) path /= event.name;

    FsEvent reported{kind_of(event.mask), {path}};
    bool is_folder = (event.mask & IN_ISDIR) != 0;
    // A watch follows the folder, not its path, and would go on reporting the old one. After a
    // move within the tree, the IN_MOVED_TO adds the folder again under its new path.
    if (is_folder && (event.mask & IN_MOVED_FROM)) forget_tree(path);
    if (is_folder && reported.kind == FsEventKind::Create) {
      // What was put into the folder before its watch existed raised no event, so it joins the
      // paths of this one.
      auto added = add_tree(path, Level::Below, &reported.paths);
      if (!added) callback_(added.take_error());
    }
    callback_(reported);
  }

  int inotify_fd_;
  int wake_fd_;
  FsWatchCallback callback_;
  std::mutex mutex_;
  std::map<int, fs::path> folders_;  // watch descriptor -> watched folder
  std::thread thread_;               // last: it starts once everything above exists
};

}  // namespace

Result<std::unique_ptr<FsWatcher>> FsWatcher::create(FsWatchCallback callback) {
  int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return errno_error();
  int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) {
    // Taken before close, which may change errno.
    Error error = errno_error();
    ::close(inotify_fd);
    return error;
  }
  return std::unique_ptr<FsWatcher>(
      std::make_unique<InotifyWatcher>(inotify_fd, wake_fd, std::move(callback)));
}

}  // namespace tulvik::platform
