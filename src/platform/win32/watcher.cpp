// The folder watcher on Windows: ReadDirectoryChangesW on the watched folder and its whole tree. Each
// folder is read through two handles: one for names and contents (made, removed, renamed, written) and
// one for metadata only (attributes, access rules), since the system reports both as "modified".
#include "platform/watcher.hpp"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "system.hpp"

namespace tulvik::platform {

namespace fs = std::filesystem;

namespace {

using win32::handle_of;

constexpr DWORD kContentChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                  FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr DWORD kMetadataChanges = FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY;

// One handle on a watched folder with its read in flight.
struct Reader {
  fs::path folder;
  DWORD changes;
  SystemHandle directory;
  SystemHandle done;  // signalled when the read has finished
  OVERLAPPED overlapped{};
  alignas(DWORD) char buffer[64 * 1024];
};

bool is_folder(const fs::path& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A folder that was just made or moved in may still be held by the process that did it, and the
// system refuses to list it until that process lets go: a refused listing is tried again this often,
// this far apart.
constexpr int kListingAttempts = 100;
constexpr std::chrono::milliseconds kListingPause{10};

fs::directory_iterator open_listing(const fs::path& folder, std::error_code& error) {
  for (int attempt = 1;; ++attempt) {
    fs::directory_iterator it(folder, error);
    if (error != std::errc::permission_denied || attempt == kListingAttempts) return it;
    std::this_thread::sleep_for(kListingPause);
  }
}

// Every entry below `folder`, links not followed.
void list_tree(const fs::path& folder, std::vector<fs::path>& found) {
  std::error_code error;
  for (fs::directory_iterator it = open_listing(folder, error), end; !error && it != end; it.increment(error)) {
    found.push_back(it->path());
    DWORD attributes = ::GetFileAttributesW(it->path().c_str());
    bool real_folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                       !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (real_folder) list_tree(it->path(), found);
  }
}

class DirectoryWatcher final : public FsWatcher {
 public:
  DirectoryWatcher(SystemHandle wake, FsWatchCallback callback)
      : wake_(std::move(wake)), callback_(std::move(callback)) {
    thread_ = std::thread([this] { run(); });
  }

  ~DirectoryWatcher() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ::SetEvent(handle_of(wake_));
    thread_.join();
  }

  Result<void> watch_recursive(const fs::path& folder) override {
    std::vector<std::unique_ptr<Reader>> readers;
    for (DWORD changes : {kContentChanges, kMetadataChanges}) {
      auto reader = open_reader(folder, changes);
      if (!reader) return reader.take_error();
      readers.push_back(std::move(*reader));
    }
    // The watcher's thread starts the reads: a read belongs to the thread that started it and would end
    // with it.
    Request request{std::move(readers)};
    std::unique_lock lock(mutex_);
    requests_.push_back(&request);
    ::SetEvent(handle_of(wake_));
    started_cv_.wait(lock, [&] { return request.done; });
    if (request.error) return fail(fmt::format("{}: {}", win32::to_utf8(folder.native()), *request.error));
    return {};
  }

 private:
  // The readers of one folder that watch_recursive hands to the watcher's thread, and the outcome.
  struct Request {
    std::vector<std::unique_ptr<Reader>> readers;
    std::optional<std::string> error;
    bool done = false;
  };

  static Result<std::unique_ptr<Reader>> open_reader(const fs::path& folder, DWORD changes) {
    auto reader = std::make_unique<Reader>();
    reader->folder = folder;
    reader->changes = changes;
    reader->directory = win32::own(::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                                                 nullptr));
    if (!reader->directory) {
      return fail(fmt::format("{}: {}", win32::to_utf8(folder.native()), win32::error_text(::GetLastError())));
    }
    reader->done = win32::own(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return reader;
  }

  // Starts the next read of `reader`; the system keeps changes that come meanwhile for it.
  static Result<void> start_read(Reader& reader) {
    ::ResetEvent(handle_of(reader.done));
    reader.overlapped = OVERLAPPED{};
    reader.overlapped.hEvent = handle_of(reader.done);
    if (!::ReadDirectoryChangesW(handle_of(reader.directory), reader.buffer, sizeof reader.buffer, TRUE,
                                 reader.changes, nullptr, &reader.overlapped, nullptr)) {
      return win32::last_error();
    }
    return {};
  }

  // Starts the readers that watch_recursive handed over.
  void start_requested() {
    std::lock_guard lock(mutex_);
    for (Request* request : requests_) {
      for (auto& reader : request->readers) {
        auto started = start_read(*reader);
        if (!started) {
          request->error = started.error();
          break;
        }
        readers_.push_back(std::move(reader));
      }
      request->done = true;
    }
    requests_.clear();
    started_cv_.notify_all();
  }

  void run() {
    for (;;) {
      std::vector<HANDLE> waits{handle_of(wake_)};
      for (auto& reader : readers_) waits.push_back(handle_of(reader->done));
      DWORD woke = ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
      if (woke == WAIT_OBJECT_0) {
        {
          std::lock_guard lock(mutex_);
          if (stopping_) break;
        }
        start_requested();
        continue;
      }
      size_t index = woke - WAIT_OBJECT_0 - 1;
      if (woke == WAIT_FAILED || index >= readers_.size()) {
        callback_(win32::last_error());
        break;
      }
      finish_read(*readers_[index]);
    }
    for (auto& reader : readers_) {
      ::CancelIoEx(handle_of(reader->directory), &reader->overlapped);
      DWORD ignored = 0;
      ::GetOverlappedResult(handle_of(reader->directory), &reader->overlapped, &ignored, TRUE);
    }
  }

  void finish_read(Reader& reader) {
    DWORD length = 0;
    if (!::GetOverlappedResult(handle_of(reader.directory), &reader.overlapped, &length, FALSE)) {
      callback_(win32::last_error());
    } else if (length == 0) {
      // More changes came than the buffer holds: the system dropped them.
      callback_(fail("event queue overflowed"));
    } else {
      report(reader, length);
    }
    auto again = start_read(reader);
    if (!again) callback_(again.take_error());
  }

  void report(const Reader& reader, DWORD length) {
    for (DWORD offset = 0; offset < length;) {
      const auto* entry = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(reader.buffer + offset);
      std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      handle(reader, entry->Action, reader.folder / name);
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }

  void handle(const Reader& reader, DWORD action, const fs::path& path) {
    if (reader.changes == kMetadataChanges) {
      // Names are reported by the other handle; only metadata counts here.
      if (action == FILE_ACTION_MODIFIED) callback_(FsEvent{FsEventKind::Other, {path}});
      return;
    }
    switch (action) {
      case FILE_ACTION_ADDED:
      case FILE_ACTION_RENAMED_NEW_NAME: {
        FsEvent created{FsEventKind::Create, {path}};
        if (is_folder(path)) list_tree(path, created.paths);
        callback_(created);
        return;
      }
      case FILE_ACTION_REMOVED:
      case FILE_ACTION_RENAMED_OLD_NAME: callback_(FsEvent{FsEventKind::Remove, {path}}); return;
      case FILE_ACTION_MODIFIED:
        // A folder is "modified" when its entries change; those changes are reported by themselves.
        if (!is_folder(path)) callback_(FsEvent{FsEventKind::Modify, {path}});
        return;
      default: return;
    }
  }

  SystemHandle wake_;
  FsWatchCallback callback_;
  std::vector<std::unique_ptr<Reader>> readers_;  // the watcher's thread's own

  std::mutex mutex_;
  std::condition_variable started_cv_;
  std::vector<Request*> requests_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once everything above exists
};

}  // namespace

Result<std::unique_ptr<FsWatcher>> FsWatcher::create(FsWatchCallback callback) {
  SystemHandle wake = win32::own(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (handle_of(wake) == nullptr) return win32::last_error();
  return std::unique_ptr<FsWatcher>(std::make_unique<DirectoryWatcher>(std::move(wake), std::move(callback)));
}

}  // namespace tulvik::platform
