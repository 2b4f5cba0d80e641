#include "platform/files.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/temporary_files.hpp"
#include "system.hpp"

namespace tulvik::platform {

namespace fs = std::filesystem;

namespace {

using win32::handle_of;
using win32::last_error;

// Opens files so that others may read, write, rename and delete them meanwhile, as POSIX files allow.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The class of SetFileInformationByHandle that renames with flags (Windows 10), which this SDK's headers
// declare only for a later version than they otherwise cover.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

Result<void> write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return last_error();
    bytes.remove_prefix(written);
  }
  return {};
}

// Creates a new file with a name of its own beside `path` (see temporary_files.hpp).
Result<SystemHandle> create_temporary(const fs::path& path, fs::path& temporary) {
  for (int attempt = 1;; ++attempt) {
    temporary = next_temporary_name(path);
    HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return win32::own(file);
    DWORD error = ::GetLastError();
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == kTemporaryAttempts) {
      return fail(win32::error_text(error));
    }
  }
}

// Renames the open temporary file over `path` in one step of the file system. With POSIX semantics,
// where the system has them, the name is replaced even while a reader holds the old file open (the
// reader keeps reading the old content); elsewhere MoveFileExW replaces it, written through to disk.
Result<void> replace_with(SystemHandle temporary_file, const fs::path& temporary, const fs::path& path) {
  std::wstring target = fs::absolute(path).native();
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), rename->FileName);
  if (::SetFileInformationByHandle(handle_of(temporary_file), kFileRenameInfoEx, rename,
                                   static_cast<DWORD>(buffer.size()))) {
    return {};
  }
  temporary_file = SystemHandle();
  if (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return last_error();
  }
  return {};
}

// Points the standard stream `fd` (1 or 2) of the C library, and the system's standard handle `which`,
// at a duplicate of `file`, which child processes inherit.
Result<void> point_stream_at(HANDLE file, int fd, DWORD which) {
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), file, ::GetCurrentProcess(), &duplicate, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return last_error();
  }
  int crt = ::_open_osfhandle(reinterpret_cast<intptr_t>(duplicate), _O_APPEND | _O_BINARY);
  if (crt < 0) {
    ::CloseHandle(duplicate);
    return fail(win32::error_text(ERROR_TOO_MANY_OPEN_FILES));
  }
  // The C library's descriptor takes a duplicate of its own; `crt` then goes, and `duplicate` with it.
  int pointed = ::_dup2(crt, fd);
  ::_close(crt);
  if (pointed != 0) return fail(win32::error_text(ERROR_INVALID_HANDLE));
  // Bytes as written: no "\r" added before "\n".
  ::_setmode(fd, _O_BINARY);
  if (!::SetStdHandle(which, reinterpret_cast<HANDLE>(::_get_osfhandle(fd)))) return last_error();
  return {};
}

}  // namespace

void SystemHandle::close() {
  if (native_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(native_, kNone)));
}

Result<EntryMetadata> entry_metadata(const fs::path& path) {
  // For a link the system answers the link's own attributes.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return last_error();
  uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return EntryMetadata{size, win32::time_of(data.ftLastWriteTime)};
}

Result<fs::path> canonical_path(const fs::path& path) {
  // Folders open only with backup semantics; the handle is only asked for its final name.
  SystemHandle file = win32::own(
      ::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return last_error();
  return win32::final_path(file);
}

Result<void> create_folders(const fs::path& path, fs::perms) {
  // Windows gives new folders the access rules they inherit from the folder above; there is no mode.
  fs::path level = path.root_path();
  for (const fs::path& part : path.relative_path()) {
    level /= part;
    if (!::CreateDirectoryW(level.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return last_error();
  }
  // ERROR_ALREADY_EXISTS also stands for a file of that name.
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(win32::error_text(ERROR_DIRECTORY));
  return {};
}

Result<SystemHandle> open_append_only(const fs::path& path, fs::perms) {
  // Appending only: the system places every write at the end. A handle is not inherited unless asked.
  SystemHandle file = win32::own(::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return last_error();
  return file;
}

Result<void> redirect_standard_streams(SystemHandle file) {
  std::fflush(stdout);
  std::fflush(stderr);
  auto out = point_stream_at(handle_of(file), 1, STD_OUTPUT_HANDLE);
  if (!out) return out;
  return point_stream_at(handle_of(file), 2, STD_ERROR_HANDLE);
}

Result<void> exchange_entries(const fs::path&, const fs::path&) {
  return fail(ErrorKind::Unsupported, win32::error_text(ERROR_NOT_SUPPORTED));
}

Result<void> remove_file(const fs::path& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  // A link to a folder is itself a folder entry, removed as one; a real folder stays.
  bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
  if (folder && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return fail(win32::error_text(ERROR_ACCESS_DENIED));
  if (attributes & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (!(folder ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str()))) return last_error();
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  SystemHandle file = win32::own(
      ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return last_error();
  return read_open_file(file);
}

Result<std::string> read_open_file(const SystemHandle& file) {
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(handle_of(file), buffer, sizeof buffer, &n, nullptr)) return last_error();
    if (n == 0) return content;
    content.append(buffer, n);
  }
}

Result<Folder> open_folder(const fs::path& path) {
  SystemHandle folder = win32::own(::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder) return last_error();
  return Folder(std::move(folder), path);
}

// The files of a folder are reached through its path: the system offers no way to make or rename a file
// relative to an open folder's handle. The handle keeps the folder in place meanwhile where it was
// opened to (beneath.hpp).
Result<StagedFile> stage_file(Folder folder, const fs::path& name, std::string_view bytes, fs::perms) {
  // A new file takes the access rules of its folder; the replaced file's rules go with it. Windows has
  // no flush of many files at once for an ordinary user, so each file is flushed here.
  fs::path temporary;
  auto created = create_temporary(folder.path() / name, temporary);
  if (!created) return created.take_error();
  StagedFile staged(std::move(folder), name, temporary.filename());
  SystemHandle file = std::move(*created);
  auto written = write_all(handle_of(file), bytes);
  if (!written) return written.take_error();
  if (!::FlushFileBuffers(handle_of(file))) return last_error();
  return staged;
}

Result<void> flush_staged(const std::vector<const StagedFile*>&) { return {}; }

Result<void> put_in_place(const StagedFile& staged) {
  const fs::path temporary = staged.folder().path() / staged.temporary();
  SystemHandle file =
      win32::own(::CreateFileW(temporary.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return last_error();
  return replace_with(std::move(file), temporary, staged.folder().path() / staged.name());
}

void discard_temporary(const StagedFile& staged) {
  (void)remove_file(staged.folder().path() / staged.temporary());
}

// The rename is journaled by the file system; there is no folder to flush.
void flush_folder(const Folder&) {}

unsigned current_process_id() { return static_cast<unsigned>(::GetCurrentProcessId()); }

}  // namespace tulvik::platform
