// replace.hpp on Windows: the look and the step go through one handle of the file, held shared for
// reading only from the look until the file has been moved aside.
#include "platform/replace.hpp"

#include <algorithm>
#include <vector>

#include "platform/temporary_files.hpp"
#include "system.hpp"

namespace tulvik::platform {

namespace fs = std::filesystem;

namespace {

using win32::last_error;

// Folders open only with backup semantics; a link is opened as itself.
constexpr DWORD kEntryFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

bool is_missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

bool is_taken(DWORD error) { return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS; }

Result<SeenFile> seen_of(HANDLE entry) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(entry, &information)) return last_error();
  const DWORD attributes = information.dwFileAttributes;
  return SeenFile{true, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                  information.dwVolumeSerialNumber,
                  (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow,
                  (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow,
                  win32::time_of(information.ftLastWriteTime)};
}

// Renames the open `file` to `target` without replacing anything there.
bool rename_open(HANDLE file, const fs::path& target) {
  const std::wstring& name = target.native();
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), rename->FileName);
  return ::SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(buffer.size()));
}

// Marks the open `file` to go when its handle closes; a failure leaves it (as a leftover temporary file
// that a later listing removes).
void remove_open(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

// Renames the staged file to its name where nothing is: Kept when a file is there.
Result<Replacement> put_where_nothing_is(StagedFile& staged) {
  const fs::path& folder = staged.folder().path();
  if (!::MoveFileExW((folder / staged.temporary()).c_str(), (folder / staged.name()).c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    if (is_taken(error)) return Replacement::Kept;
    return fail(win32::error_text(error));
  }
  staged.placed();
  return Replacement::Replaced;
}

}  // namespace

Result<SeenFile> see_in(const Folder& folder, const fs::path& name) {
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE entry = ::CreateFileW((folder.path() / name).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, kEntryFlags, nullptr);
  if (entry == INVALID_HANDLE_VALUE) {
    if (is_missing(::GetLastError())) return SeenFile{};
    return last_error();
  }
  SystemHandle held = win32::own(entry);
  return seen_of(entry);
}

Result<Replacement> replace_one(StagedReplacement& file, const std::function<fs::path(const fs::path&)>& displaced,
                                const std::function<void(const fs::path&)>& checked) {
  StagedFile& staged = file.staged;
  const fs::path path = staged.folder().path() / staged.name();
  if (!file.decided.present) {
    auto now = see_in(staged.folder(), staged.name());
    if (!now) return now.take_error();
    if (now->present) return Replacement::Kept;
    if (checked) checked(staged.name());
    return put_where_nothing_is(staged);
  }
  // A file that somebody holds open for writing or removal is being changed: it is kept.
  HANDLE opened = ::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                kEntryFlags, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (is_missing(error) || error == ERROR_SHARING_VIOLATION) return Replacement::Kept;
    return fail(win32::error_text(error));
  }
  SystemHandle held = win32::own(opened);
  auto now = seen_of(opened);
  if (!now) return now.take_error();
  if (*now != file.decided) return Replacement::Kept;
  if (now->folder) return fail(win32::error_text(ERROR_ACCESS_DENIED));
  if (checked) checked(staged.name());
  const fs::path aside =
      file.keep_replaced ? staged.folder().path() / displaced(staged.name()) : next_temporary_name(path);
  if (!rename_open(opened, aside)) return last_error();
  if (!file.keep_replaced) remove_open(opened);
  auto placed = put_where_nothing_is(staged);
  // Kept: a file saved in the moment between the two renames stays, and the decided one goes (or stays
  // kept).
  if (placed) return placed;
  // The staged file could not be put in place: the decided file goes back where it was.
  if (!file.keep_replaced) {
    FILE_DISPOSITION_INFO stay{FALSE};
    ::SetFileInformationByHandle(opened, FileDispositionInfo, &stay, sizeof stay);
  }
  rename_open(opened, path);
  return placed;
}

}  // namespace tulvik::platform
