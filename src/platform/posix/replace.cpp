// replace.hpp on POSIX: the look is fstatat in the open folder, the step renameat2 relative to it.
#include "platform/replace.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/temporary_files.hpp"
#include "support/text.hpp"

namespace tulvik::platform {

namespace fs = std::filesystem;

namespace {

Error errno_error() { return fail(os_error_text(errno)); }

int fd_of(const StagedFile& staged) { return static_cast<int>(staged.folder().handle().native()); }

// The entry `name` of the open folder `folder`, a link not followed.
Result<SeenFile> see_in(int folder, const fs::path& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return SeenFile{};
    return errno_error();
  }
  return SeenFile{true, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                  static_cast<uint64_t>(st.st_size),
                  UtcTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
}

// Whether the failure of renameat2 says that the file system or the kernel lacks the flag asked for.
bool unsupported(int error) { return error == EINVAL || error == ENOSYS; }

// Puts the staged file where nothing is, replacing nothing: Kept when a file appeared meanwhile.
Result<Replacement> put_where_nothing_is(StagedFile& staged) {
  const int folder = fd_of(staged);
  int moved = ::renameat2(folder, staged.temporary().c_str(), folder, staged.name().c_str(), RENAME_NOREPLACE);
  if (moved != 0 && errno == EEXIST) return Replacement::Kept;
  // Without the flag, a plain rename: the look just before is all the check there is.
  if (moved != 0 && unsupported(errno)) {
    moved = ::renameat(folder, staged.temporary().c_str(), folder, staged.name().c_str());
  }
  if (moved != 0) return errno_error();
  staged.placed();
  return Replacement::Replaced;
}

// Exchanges the staged file with the decided one, then settles what came out (now under the staged
// file's temporary name).
Result<Replacement> exchange_with_decided(StagedReplacement& file,
                                          const std::function<fs::path(const fs::path&)>& displaced) {
  StagedFile& staged = file.staged;
  const int folder = fd_of(staged);
  const fs::path came_out = staged.temporary();
  if (::renameat2(folder, came_out.c_str(), folder, staged.name().c_str(), RENAME_EXCHANGE) != 0) {
    // The file went meanwhile: nothing to replace, and the next pass decides again.
    if (errno == ENOENT) return Replacement::Kept;
    if (!unsupported(errno)) return errno_error();
    if (::renameat(folder, came_out.c_str(), folder, staged.name().c_str()) != 0) return errno_error();
    staged.placed();
    return Replacement::Replaced;
  }
  staged.placed();
  auto seen = see_in(folder, came_out);
  const bool decided = seen && *seen == file.decided;
  if (decided && !file.keep_replaced) {
    ::unlinkat(folder, came_out.c_str(), 0);
    return Replacement::Replaced;
  }
  if (::renameat(folder, came_out.c_str(), folder, displaced(staged.name()).c_str()) != 0) return errno_error();
  // Kept bytes must not come back under the temporary name after a crash: a later listing removes
  // leftovers of that name.
  flush_folder(staged.folder());
  return decided ? Replacement::Replaced : Replacement::Displaced;
}

}  // namespace

Result<SeenFile> see_in(const Folder& folder, const fs::path& name) {
  return see_in(static_cast<int>(folder.handle().native()), name);
}

Result<Replacement> replace_one(StagedReplacement& file, const std::function<fs::path(const fs::path&)>& displaced,
                                const std::function<void(const fs::path&)>& checked) {
  auto now = see_in(fd_of(file.staged), file.staged.name());
  if (!now) return now.take_error();
  if (*now != file.decided) return Replacement::Kept;
  if (now->folder) return fail(os_error_text(EISDIR));
  if (checked) checked(file.staged.name());
  if (!file.decided.present) return put_where_nothing_is(file.staged);
  return exchange_with_decided(file, displaced);
}

}  // namespace tulvik::platform
