// The instance lock on Windows: named objects of the user's session instead of files. The lock is the
// mutex "Local\<name>-<folder>.instance", whose handle the instance keeps open for its whole life (the
// object exists exactly as long); launches take turns at the mutex "<same>.turn", owned by one launch at
// a time while it finds out whether it is the instance; the instance serves later launches on the named pipe
// "\\.\pipe\<name>-<folder>-<user>", which only this machine reaches. <folder> stands for the data folder
// given (a stable hash of it), so that two data folders make two instances as they do on POSIX. The
// system removes all of them when the instance ends, crashed or not.
//
// On the pipe a launch sends the encoded request's length (8 bytes, least significant first) and the
// request, and reads one byte of status.
#include "platform/instance_lock.hpp"

#include <windows.h>

#include <cstdint>
#include <thread>

#include <fmt/format.h>

#include "platform/launch_request.hpp"
#include "system.hpp"

namespace tulvik::platform {

namespace fs = std::filesystem;

namespace {

using win32::handle_of;
using win32::last_error;
using win32::own;

// A handle that the system answers with null on failure (mutexes, events), as a SystemHandle.
SystemHandle own_or_none(HANDLE handle) { return handle == nullptr ? SystemHandle() : own(handle); }

struct InstanceNames {
  std::wstring instance;
  std::wstring turn;
  std::wstring pipe;
};

InstanceNames instance_names(std::string_view name, const fs::path& data_dir) {
  // FNV-1a over the folder's UTF-16 units: the same in every build of the program.
  uint64_t hash = 14695981039346656037ull;
  for (wchar_t unit : data_dir.native()) hash = (hash ^ static_cast<uint16_t>(unit)) * 1099511628211ull;
  std::wstring base = win32::to_wide(fmt::format("{}-{:016x}", name, hash));
  wchar_t user[256];
  DWORD size = 256;
  std::wstring user_name = ::GetUserNameW(user, &size) ? std::wstring(user) : std::wstring(L"user");
  return InstanceNames{L"Local\\" + base + L".instance", L"Local\\" + base + L".turn",
                       L"\\\\.\\pipe\\" + base + L"-" + user_name};
}

Error name_error(const std::wstring& name) {
  return fail(fmt::format("{}: {}", win32::to_utf8(name), win32::error_text(::GetLastError())));
}

// One read or write of a pipe opened for overlapped use, waited for; `stop`, when given, cancels it. A
// read answers 0 once the peer has closed its end.
enum class Io { Read, Write };
Result<DWORD> transfer(HANDLE pipe, Io io, void* data, DWORD size, HANDLE stop) {
  SystemHandle done = own_or_none(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return last_error();
  OVERLAPPED overlapped{};
  overlapped.hEvent = handle_of(done);
  BOOL finished = io == Io::Read ? ::ReadFile(pipe, data, size, nullptr, &overlapped)
                                 : ::WriteFile(pipe, data, size, nullptr, &overlapped);
  if (!finished && ::GetLastError() == ERROR_BROKEN_PIPE) return DWORD{0};
  if (!finished && ::GetLastError() != ERROR_IO_PENDING) return last_error();
  HANDLE waits[2] = {handle_of(done), stop};
  if (::WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
    ::CancelIoEx(pipe, &overlapped);
  }
  DWORD count = 0;
  if (::GetOverlappedResult(pipe, &overlapped, &count, TRUE)) return count;
  if (::GetLastError() == ERROR_BROKEN_PIPE) return DWORD{0};
  return last_error();
}

// Reads exactly `size` bytes; false when the peer closed its end first.
Result<bool> read_exactly(HANDLE pipe, char* data, size_t size, HANDLE stop) {
  while (size > 0) {
    auto count = transfer(pipe, Io::Read, data, static_cast<DWORD>(std::min<size_t>(size, 1 << 20)), stop);
    if (!count) return count.take_error();
    if (*count == 0) return false;
    data += *count;
    size -= *count;
  }
  return true;
}

Result<void> write_all(HANDLE pipe, std::string_view bytes) {
  while (!bytes.empty()) {
    auto count = transfer(pipe, Io::Write, const_cast<char*>(bytes.data()),
                          static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 20)), nullptr);
    if (!count) return count.take_error();
    bytes.remove_prefix(*count);
  }
  return {};
}

std::string length_prefix(uint64_t length) {
  std::string prefix(8, '\0');
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>(length >> (8 * i));
  return prefix;
}

Result<SystemHandle> make_pipe(const std::wstring& name, bool first) {
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  SystemHandle pipe = own(::CreateNamedPipeW(name.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES, 64 * 1024,
                                             64 * 1024, 0, nullptr));
  if (!pipe) return name_error(name);
  return pipe;
}

class PipeInstanceLock final : public InstanceLock {
 public:
  PipeInstanceLock(SystemHandle instance, SystemHandle pipe, SystemHandle stop, LaunchHandler on_launch)
      : instance_(std::move(instance)),
        pipe_(std::move(pipe)),
        stop_(std::move(stop)),
        on_launch_(std::move(on_launch)),
        thread_([this] { serve(); }) {}

  ~PipeInstanceLock() override {
    ::SetEvent(handle_of(stop_));
    thread_.join();
  }

 private:
  void serve() {
    for (;;) {
      if (!connect()) return;
      answer();
      ::DisconnectNamedPipe(handle_of(pipe_));
    }
  }

  // Waits for the next launch to connect; false once the lock is being dropped.
  bool connect() {
    SystemHandle connected = own_or_none(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!connected) return false;
    OVERLAPPED overlapped{};
    overlapped.hEvent = handle_of(connected);
    if (!::ConnectNamedPipe(handle_of(pipe_), &overlapped)) {
      DWORD error = ::GetLastError();
      if (error == ERROR_PIPE_CONNECTED) return true;
      if (error != ERROR_IO_PENDING) return false;
    }
    HANDLE waits[2] = {handle_of(connected), handle_of(stop_)};
    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
      DWORD ignored = 0;
      return ::GetOverlappedResult(handle_of(pipe_), &overlapped, &ignored, TRUE);
    }
    ::CancelIoEx(handle_of(pipe_), &overlapped);
    DWORD ignored = 0;
    ::GetOverlappedResult(handle_of(pipe_), &overlapped, &ignored, TRUE);
    return false;
  }

  // A connection that does not carry a request is closed without an answer.
  void answer() {
    char prefix[8];
    auto whole = read_exactly(handle_of(pipe_), prefix, sizeof prefix, handle_of(stop_));
    if (!whole || !*whole) return;
    uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(prefix[i]);
    if (length > kMaxLaunchRequest) return;
    std::string bytes(length, '\0');
    whole = read_exactly(handle_of(pipe_), bytes.data(), bytes.size(), handle_of(stop_));
    if (!whole || !*whole) return;
    std::optional<LaunchRequest> request = decode_launch_request(bytes);
    if (!request) return;
    char status = static_cast<char>(on_launch_(std::move(*request)));
    (void)write_all(handle_of(pipe_), std::string_view(&status, 1));
    ::FlushFileBuffers(handle_of(pipe_));
  }

  SystemHandle instance_;  // first, so that it is closed last
  SystemHandle pipe_;
  SystemHandle stop_;
  LaunchHandler on_launch_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<InstanceLock>> InstanceLock::claim(std::string_view name, const fs::path& data_dir,
                                                         LaunchHandler on_launch) {
  InstanceNames names = instance_names(name, data_dir);
  SystemHandle turn = own_or_none(::CreateMutexW(nullptr, FALSE, names.turn.c_str()));
  if (!turn) return name_error(names.turn);
  // An abandoned turn (its holder died) is this launch's all the same.
  DWORD waited = ::WaitForSingleObject(handle_of(turn), INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return name_error(names.turn);
  SystemHandle instance = own_or_none(::CreateMutexW(nullptr, FALSE, names.instance.c_str()));
  DWORD created = ::GetLastError();
  Result<std::unique_ptr<InstanceLock>> claimed = std::unique_ptr<InstanceLock>();
  if (!instance) {
    claimed = name_error(names.instance);
  } else if (created != ERROR_ALREADY_EXISTS) {
    // Listening is enough: launches that connect from now on wait until they are served.
    auto pipe = make_pipe(names.pipe, true);
    SystemHandle stop = own_or_none(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!pipe) {
      claimed = pipe.take_error();
    } else if (!stop) {
      claimed = last_error();
    } else {
      claimed = std::unique_ptr<InstanceLock>(
          new PipeInstanceLock(std::move(instance), std::move(*pipe), std::move(stop), std::move(on_launch)));
    }
  }
  // A launch that is not the instance lets go of the instance's mutex before the next one takes its turn.
  instance = SystemHandle();
  ::ReleaseMutex(handle_of(turn));
  return claimed;
}

Result<int> hand_over(std::string_view name, const fs::path& data_dir, const LaunchRequest& request) {
  auto bytes = encode_launch_request(request);
  if (!bytes) return bytes.take_error();
  InstanceNames names = instance_names(name, data_dir);
  SystemHandle pipe;
  for (;;) {
    pipe = own(::CreateFileW(names.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr));
    if (pipe) break;
    if (::GetLastError() != ERROR_PIPE_BUSY) return name_error(names.pipe);
    // The instance serves one launch at a time; the others wait for the pipe. Should it go meanwhile,
    // the next try tells.
    ::WaitNamedPipeW(names.pipe.c_str(), NMPWAIT_WAIT_FOREVER);
  }
  if (auto sent = write_all(handle_of(pipe), length_prefix(bytes->size()) + *bytes); !sent) {
    return context(win32::to_utf8(names.pipe), sent.error());
  }
  char status = 0;
  auto answered = read_exactly(handle_of(pipe), &status, 1, nullptr);
  if (!answered) return context(win32::to_utf8(names.pipe), answered.error());
  if (!*answered) return fail("the running instance ended without answering");
  return static_cast<int>(static_cast<unsigned char>(status));
}

}  // namespace tulvik::platform
