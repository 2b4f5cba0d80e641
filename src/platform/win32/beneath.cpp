// The walk of beneath.hpp on Windows: each name is opened from the final path of the folder before it,
// links followed by the system, and the final path of what opened must lie below the root's. Folders
// are held open with their listing readable and shared for reading and writing only: while one is
// held, nobody can rename or remove it, nor a folder above it, so its final path stays where the files
// of the walk's end are reached.
#include "platform/beneath.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>
#include <utility>

#include "system.hpp"

namespace tulvik::platform {

namespace fs = std::filesystem;

namespace {

using win32::last_error;

constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;

bool lies_inside(const fs::path& path, const fs::path& root) {
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

bool is_missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

HANDLE open_held_folder(const fs::path& path) {
  return ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, kShareNoDelete, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// What a walk reached: the open handle, and its final path.
struct Reached {
  SystemHandle handle;
  fs::path path;
};

// `handle` with its final path; none when that lies outside `root`.
Result<std::optional<Reached>> inside(SystemHandle handle, const fs::path& root) {
  auto path = win32::final_path(handle);
  if (!path) return path.take_error();
  if (!lies_inside(*path, root)) return std::optional<Reached>();
  return std::optional<Reached>(Reached{std::move(handle), std::move(*path)});
}

// The folder that `relative` names below the root, whose final path is `root`, with missing levels
// made when `make`; none when it lies outside.
Result<std::optional<Reached>> walk_folders(const fs::path& root, const fs::path& relative, bool make) {
  HANDLE root_folder = open_held_folder(root);
  if (root_folder == INVALID_HANDLE_VALUE) return last_error();
  Reached here{win32::own(root_folder), root};
  for (const fs::path& name : relative) {
    if (name.empty() || name == ".") continue;
    const fs::path next = name == ".." ? here.path.parent_path() : here.path / name;
    HANDLE folder = open_held_folder(next);
    if (folder == INVALID_HANDLE_VALUE && make && is_missing(::GetLastError())) {
      if (!::CreateDirectoryW(next.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return last_error();
      }
      folder = open_held_folder(next);
    }
    if (folder == INVALID_HANDLE_VALUE) return last_error();
    SystemHandle held = win32::own(folder);
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(folder, &information)) return last_error();
    if (!(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(win32::error_text(ERROR_DIRECTORY));
    auto reached = inside(std::move(held), root);
    if (!reached || !*reached) return reached;
    here = std::move(**reached);
  }
  return std::optional<Reached>(std::move(here));
}

// The root's final path, and the names of `path` below the root; none when `path` does not begin with
// the root's names.
struct Start {
  fs::path root;
  fs::path relative;
};

Result<std::optional<Start>> start_walk(const fs::path& root, const fs::path& path) {
  fs::path relative = path.lexically_relative(root);
  if (relative.empty()) return std::optional<Start>();
  if (static_cast<size_t>(std::distance(relative.begin(), relative.end())) > kMaxDepth) {
    return fail(std::string(kPathTooDeep));
  }
  auto canonical_root = canonical_path(root);
  if (!canonical_root) return canonical_root.take_error();
  return std::optional<Start>(Start{std::move(*canonical_root), std::move(relative)});
}

// The folder that holds `path` below `root`, held, with missing levels made when `make`, and the path
// of `path` in it; none when the folder lies outside the root.
struct Parent {
  Reached folder;
  fs::path path;
  fs::path root;  // the root's final path
};

Result<std::optional<Parent>> walk_to_parent(const fs::path& root, const fs::path& path, bool make) {
  auto start = start_walk(root, path);
  if (!start) return start.take_error();
  if (!*start) return std::optional<Parent>();
  auto folder = walk_folders((*start)->root, (*start)->relative.parent_path(), make);
  if (!folder) return folder.take_error();
  if (!*folder) return std::optional<Parent>();
  fs::path in_folder = (*folder)->path / (*start)->relative.filename();
  return std::optional<Parent>(Parent{std::move(**folder), std::move(in_folder), std::move((*start)->root)});
}

EntryType type_of(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryType::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryType::Folder;
  return EntryType::File;
}

uint64_t size_of(DWORD high, DWORD low) { return (static_cast<uint64_t>(high) << 32) | low; }

}  // namespace

namespace {

// The folder `path` below `root`, with the missing levels made when `make`.
Result<std::optional<Folder>> folder_beneath(const fs::path& root, const fs::path& path, bool make) {
  auto start = start_walk(root, path);
  if (!start) return start.take_error();
  if (!*start) return std::optional<Folder>();
  auto reached = walk_folders((*start)->root, (*start)->relative, make);
  if (!reached) return reached.take_error();
  if (!*reached) return std::optional<Folder>();
  return std::optional<Folder>(Folder(std::move((*reached)->handle), std::move((*reached)->path)));
}

}  // namespace

Result<std::optional<Folder>> open_folder_beneath(const fs::path& root, const fs::path& path, fs::perms) {
  return folder_beneath(root, path, true);
}

Result<std::optional<std::string>> read_file_beneath(const fs::path& root, const fs::path& path) {
  auto parent = walk_to_parent(root, path, false);
  if (!parent) return parent.take_error();
  if (!*parent) return std::optional<std::string>();
  HANDLE file = ::CreateFileW((*parent)->path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  auto reached = inside(win32::own(file), (*parent)->root);
  if (!reached) return reached.take_error();
  if (!*reached) return std::optional<std::string>();
  if (::GetFileType(win32::handle_of((*reached)->handle)) != FILE_TYPE_DISK) return fail(std::string(kNotRegularFile));
  auto content = read_open_file((*reached)->handle);
  if (!content) return content.take_error();
  return std::optional<std::string>(std::move(*content));
}

Result<std::optional<EntryInfo>> entry_info_beneath(const fs::path& root, const fs::path& path) {
  auto parent = walk_to_parent(root, path, false);
  if (!parent) return parent.take_error();
  if (!*parent) return std::optional<EntryInfo>();
  // Asked only for its attributes; folders open only with backup semantics.
  HANDLE entry = ::CreateFileW((*parent)->path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (entry == INVALID_HANDLE_VALUE) return last_error();
  auto reached = inside(win32::own(entry), (*parent)->root);
  if (!reached) return reached.take_error();
  if (!*reached) return std::optional<EntryInfo>();
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(win32::handle_of((*reached)->handle), &information)) return last_error();
  EntryType type = information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? EntryType::Folder : EntryType::File;
  if (type == EntryType::File && ::GetFileType(win32::handle_of((*reached)->handle)) != FILE_TYPE_DISK) {
    type = EntryType::Other;
  }
  return std::optional<EntryInfo>(EntryInfo{type, size_of(information.nFileSizeHigh, information.nFileSizeLow),
                                            win32::time_of(information.ftLastWriteTime)});
}

Result<std::optional<std::vector<FolderEntry>>> list_folder_beneath(const fs::path& root, const fs::path& path) {
  auto start = start_walk(root, path);
  if (!start) return start.take_error();
  if (!*start) return std::optional<std::vector<FolderEntry>>();
  auto folder = walk_folders((*start)->root, (*start)->relative, false);
  if (!folder) return folder.take_error();
  if (!*folder) return std::optional<std::vector<FolderEntry>>();
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW(((*folder)->path / L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return last_error();
  std::vector<FolderEntry> entries;
  for (;;) {
    const std::wstring_view name(found.cFileName);
    if (name != L"." && name != L"..") {
      entries.push_back({fs::path(name), EntryInfo{type_of(found.dwFileAttributes),
                                                   size_of(found.nFileSizeHigh, found.nFileSizeLow),
                                                   win32::time_of(found.ftLastWriteTime)}});
    }
    if (!::FindNextFileW(search, &found)) break;
  }
  const DWORD error = ::GetLastError();
  ::FindClose(search);
  if (error != ERROR_NO_MORE_FILES) return fail(win32::error_text(error));
  return std::optional<std::vector<FolderEntry>>(std::move(entries));
}

Result<bool> remove_beneath(const fs::path& root, const fs::path& path) {
  auto parent = walk_to_parent(root, path, false);
  if (!parent) return parent.take_error();
  if (!*parent) return false;
  // The attributes of a link are its own: a link to a folder is removed as a folder, itself only.
  const DWORD attributes = ::GetFileAttributesW((*parent)->path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  const bool removed = attributes & FILE_ATTRIBUTE_DIRECTORY ? ::RemoveDirectoryW((*parent)->path.c_str())
                                                             : ::DeleteFileW((*parent)->path.c_str());
  if (!removed) return last_error();
  return true;
}

Result<std::optional<Folder>> find_folder_beneath(const fs::path& root, const fs::path& path) {
  return folder_beneath(root, path, false);
}

}  // namespace tulvik::platform
