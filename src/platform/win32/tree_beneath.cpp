// tree_beneath.hpp on Windows: every name is opened from the final path of the folder that holds it,
// held open, with FILE_FLAG_OPEN_REPARSE_POINT, so that a link or junction opens as itself; what opened
// must have the final path of that entry. Folders of the walk are held shared for reading and writing
// only, so that nobody renames or removes them meanwhile; a file is read while nobody else may write,
// rename or remove it, and removed through the handle that read it.
#include "platform/tree_beneath.hpp"

#include <string>
#include <utility>
#include <vector>

#include "platform/beneath.hpp"
#include "system.hpp"

namespace tulvik::platform {

namespace fs = std::filesystem;

namespace {

using win32::handle_of;
using win32::last_error;

constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;

bool is_missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

bool same_path(const fs::path& a, const fs::path& b) {
  return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// The entry `name` of the folder whose final path is `folder`, itself (a link not followed), open with
// `access` and `share`, and what it is; none when it cannot be opened or is not that entry of the
// folder (the error is then the last one of the system).
struct Entry {
  SystemHandle handle;
  fs::path path;
  DWORD attributes;
};

std::optional<Entry> open_entry(const fs::path& folder, const fs::path& name, DWORD access, DWORD share) {
  fs::path path = folder / name;
  SystemHandle handle = win32::own(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle_of(handle), &information)) return std::nullopt;
  auto reached = win32::final_path(handle);
  if (!reached || !same_path(*reached, path)) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  return Entry{std::move(handle), std::move(*reached), information.dwFileAttributes};
}

bool is_real_folder(const Entry& entry) {
  return (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) && !(entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Marks the open entry to be removed when its handle closes; a folder that is not empty is refused.
bool remove_when_closed(const Entry& entry) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  return ::SetFileInformationByHandle(handle_of(entry.handle), FileDispositionInfo, &disposition,
                                      sizeof disposition);
}

// The names in the open folder `folder`, read through its handle (a second opening of it would
// collide with the way it is held); none when it cannot be listed.
std::optional<std::vector<fs::path>> names_in(const SystemHandle& folder) {
  std::vector<fs::path> names;
  alignas(FILE_ID_BOTH_DIR_INFO) char buffer[64 * 1024];
  for (auto kind = FileIdBothDirectoryRestartInfo;; kind = FileIdBothDirectoryInfo) {
    if (!::GetFileInformationByHandleEx(handle_of(folder), kind, buffer, sizeof buffer)) {
      if (::GetLastError() != ERROR_NO_MORE_FILES) return std::nullopt;
      return names;
    }
    for (size_t offset = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
      const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.emplace_back(name);
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }
}

// Removes the regular file `name` of the folder `folder` when `may_go` takes its bytes. Answers whether
// it went.
bool remove_checked_file(const fs::path& folder, const fs::path& name, const fs::path& relative,
                         const TreeFileCheck& may_go) {
  auto file = open_entry(folder, name, GENERIC_READ | DELETE, FILE_SHARE_READ);
  if (!file || (file->attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
      ::GetFileType(handle_of(file->handle)) != FILE_TYPE_DISK) {
    return false;
  }
  auto bytes = read_open_file(file->handle);
  return bytes && may_go(relative, *bytes) && remove_when_closed(*file);
}

struct TreeWalk {
  const TreeFileCheck& may_go;
  const std::function<void(const fs::path&)>& listed;

  // Takes apart the entry `name` of the folder whose final path is `parent`; it lies at `relative`
  // below the tree's top, `depth` levels below the parent of the first call. Answers whether it went.
  bool take_apart(const fs::path& parent, const fs::path& name, const fs::path& relative, size_t depth) const {
    auto folder = open_entry(parent, name, FILE_LIST_DIRECTORY | DELETE, kShareNoDelete);
    if (!folder) return false;
    if (!(folder->attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      folder.reset();
      return remove_checked_file(parent, name, relative, may_go);
    }
    if (!is_real_folder(*folder) || depth > kMaxDepth) return false;
    auto names = names_in(folder->handle);
    if (!names) return false;
    if (listed) listed(folder->path);
    bool emptied = true;
    for (const fs::path& inner : *names) {
      if (!take_apart(folder->path, inner, relative / inner, depth + 1)) emptied = false;
    }
    return emptied && remove_when_closed(*folder);
  }
};

}  // namespace

Result<std::optional<Folder>> open_real_subfolder(const Folder& folder, const fs::path& name, bool make,
                                                  fs::perms) {
  auto parent = win32::final_path(folder.handle());
  if (!parent) return parent.take_error();
  auto opened = open_entry(*parent, name, FILE_LIST_DIRECTORY, kShareNoDelete);
  if (!opened && make && is_missing(::GetLastError())) {
    if (!::CreateDirectoryW((*parent / name).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return last_error();
    }
    opened = open_entry(*parent, name, FILE_LIST_DIRECTORY, kShareNoDelete);
  }
  if (!opened) return last_error();
  if (!is_real_folder(*opened)) return std::optional<Folder>();
  return std::optional<Folder>(Folder(std::move(opened->handle), std::move(opened->path)));
}

Result<void> move_entry_new(const Folder& from, const fs::path& name, const Folder& to, const fs::path& to_name) {
  auto source = win32::final_path(from.handle());
  if (!source) return source.take_error();
  auto target = win32::final_path(to.handle());
  if (!target) return target.take_error();
  if (::MoveFileExW((*source / name).c_str(), (*target / to_name).c_str(), 0)) return {};
  const DWORD error = ::GetLastError();
  return fail(is_missing(error) ? ErrorKind::NotFound : ErrorKind::Other, win32::error_text(error));
}

bool remove_empty_subfolder(const Folder& folder, const fs::path& name) {
  auto parent = win32::final_path(folder.handle());
  if (!parent) return false;
  auto entry = open_entry(*parent, name, DELETE, kShareNoDelete);
  return entry && is_real_folder(*entry) && remove_when_closed(*entry);
}

bool remove_checked_tree(const Folder& folder, const fs::path& name, const TreeFileCheck& may_go,
                         const std::function<void(const fs::path&)>& listed) {
  auto parent = win32::final_path(folder.handle());
  return parent && TreeWalk{may_go, listed}.take_apart(*parent, name, fs::path(), 0);
}

}  // namespace tulvik::platform
