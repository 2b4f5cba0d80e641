// Child processes on Windows. A child is started with CreateProcessW from a command line that the
// Windows argument rules split back into exactly the arguments given (see quote_argument); batch files
// run through cmd.exe. Children get no console window. Every child that is not a program on its own
// belongs to one job object of this process that ends them when this process ends, and to a job of its
// own nested in it, which holds what the child starts and which `kill` ends. A child that `kill` ended
// has no exit code, as a child that a signal ended on POSIX.
#include "platform/process.hpp"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "support/text.hpp"
#include "system.hpp"

namespace tulvik::platform {

namespace fs = std::filesystem;

using win32::handle_of;
using win32::last_error;
using win32::own;

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// The exit code of a process that `kill` ended.
constexpr UINT kKilledExitCode = 1;

// One read of up to kReadChunk bytes appended to `into`. Answers false at the end of the stream (the
// writer closed its end).
Result<bool> read_chunk(HANDLE pipe, std::string& into) {
  char chunk[kReadChunk];
  DWORD n = 0;
  if (!::ReadFile(pipe, chunk, sizeof chunk, &n, nullptr)) {
    if (::GetLastError() == ERROR_BROKEN_PIPE) return false;
    return last_error();
  }
  into.append(chunk, n);
  return n > 0;
}

// The job that ends every child of this process with it. Made on first use; its handle is closed by
// the system when this process ends, which ends the children.
HANDLE children_job() {
  static HANDLE job = [] {
    HANDLE made = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (made != nullptr) {
      ::SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    return made;
  }();
  return job;
}


// One inheritable duplicate of `handle` for the child; closed in this process once the child runs.
Result<SystemHandle> inheritable(HANDLE handle) {
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &duplicate, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return last_error();
  }
  return own(duplicate);
}

Result<SystemHandle> null_device(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  SystemHandle device = own(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!device) return last_error();
  return device;
}

struct Pipe {
  SystemHandle read;
  SystemHandle write;
};

// Both ends are not inherited; the child's end is handed over through `inheritable`.
Result<Pipe> open_pipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, 0)) return last_error();
  return Pipe{own(read), own(write)};
}

// The child's three standard streams, and the parent's ends of its pipes.
struct Streams {
  SystemHandle child[3];
  SystemHandle stdout_pipe;
  SystemHandle stderr_pipe;
};

// This process's own standard stream `which`, for the child; none when this process has none.
Result<SystemHandle> inherited(DWORD which) {
  HANDLE own_stream = ::GetStdHandle(which);
  if (own_stream == nullptr || own_stream == INVALID_HANDLE_VALUE) return SystemHandle();
  return inheritable(own_stream);
}

Result<SystemHandle> child_input(InputMode mode) {
  switch (mode) {
    case InputMode::Null: return null_device(GENERIC_READ);
    case InputMode::Inherit: return inherited(STD_INPUT_HANDLE);
    case InputMode::ClosedPipe: break;
  }
  // The write end closes when `pipe` goes: the child reads the end of its input.
  auto pipe = open_pipe();
  if (!pipe) return pipe.take_error();
  return inheritable(handle_of(pipe->read));
}

Result<SystemHandle> child_output(OutputMode mode, DWORD which, SystemHandle& parent_end) {
  switch (mode) {
    case OutputMode::Null: return null_device(GENERIC_WRITE);
    case OutputMode::Inherit: return inherited(which);
    case OutputMode::Pipe: break;
  }
  auto pipe = open_pipe();
  if (!pipe) return pipe.take_error();
  parent_end = std::move(pipe->read);
  return inheritable(handle_of(pipe->write));
}

Result<Streams> child_streams(const Command& command) {
  Streams streams;
  auto input = child_input(command.stdin_mode);
  if (!input) return input.take_error();
  auto output = child_output(command.stdout_mode, STD_OUTPUT_HANDLE, streams.stdout_pipe);
  if (!output) return output.take_error();
  auto error = child_output(command.stderr_mode, STD_ERROR_HANDLE, streams.stderr_pipe);
  if (!error) return error.take_error();
  streams.child[0] = std::move(*input);
  streams.child[1] = std::move(*output);
  streams.child[2] = std::move(*error);
  return streams;
}

// A child inherits exactly its three standard streams: they are named in the start's list of handles to
// inherit, so that no other inheritable handle of this process (such as a standard stream this process
// inherited itself) keeps a pipe open in the child. Children are started one at a time, under this lock,
// for systems that inherit every inheritable handle all the same.
std::mutex g_start_mutex;
bool g_ending = false;  // under g_start_mutex: the program is ending, and no child starts any more

// The attribute list of a start that names the handles to inherit.
class InheritedHandles {
 public:
  InheritedHandles() = default;
  ~InheritedHandles() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  // Names the child's streams of `streams` as the only handles to inherit. Fails with the system's text
  // when the system takes no such list: the child must then not start, as it would inherit every
  // inheritable handle of this process.
  Result<void> name(const Streams& streams) {
    for (const SystemHandle& stream : streams.child) {
      if (stream) handles_.push_back(handle_of(stream));
    }
    if (handles_.empty()) return {};
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_error();
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return last_error();
    }
    return {};
  }

  // None when there is no handle to inherit.
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Whether `argument` must be quoted to arrive as one argument: it is empty or holds white space or a quote.
bool needs_quotes(std::wstring_view argument) {
  return argument.empty() || argument.find_first_of(L" \t\n\v\"") != std::wstring_view::npos;
}

// `argument` as the C runtime's command-line parser (and CommandLineToArgvW) splits it back: in quotes
// when it is empty or holds white space or quotes; backslashes are doubled only before a quote, inside
// or closing the argument.
void append_quoted(std::wstring& line, std::wstring_view argument) {
  if (!needs_quotes(argument)) {
    line += argument;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

bool is_batch_file(const fs::path& program) {
  std::wstring extension = program.extension().native();
  std::transform(extension.begin(), extension.end(), extension.begin(), ::towlower);
  return extension == L".cmd" || extension == L".bat";
}

// cmd.exe reads its command line by rules of its own: quotes only group, and %, ! and line breaks cannot
// be passed through it safely. An argument that needs them is refused.
Result<void> append_for_cmd(std::wstring& line, std::wstring_view argument) {
  if (argument.find_first_of(L"\"%!\r\n") != std::wstring_view::npos) return fail("batch file arguments are invalid");
  bool plain = !argument.empty() && argument.find_first_of(L" \t&|<>^(),;=") == std::wstring_view::npos;
  line += plain ? std::wstring(argument) : L"\"" + std::wstring(argument) + L"\"";
  return {};
}

// The application to start and its command line.
struct Launch {
  std::wstring application;
  std::wstring command_line;
};

Result<Launch> launch_line(const Command& command) {
  fs::path file = command.program;
  if (!command.program.has_parent_path()) {
    auto found = find_executable(win32::to_utf8(command.program.native()));
    if (!found) return fail(win32::error_text(ERROR_FILE_NOT_FOUND));
    file = *found;
  }
  if (is_batch_file(file)) {
    wchar_t system[MAX_PATH];
    UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    Launch launch{std::wstring(system, length) + L"\\cmd.exe", L"cmd.exe /d /e:ON /v:OFF /c \""};
    if (auto script = append_for_cmd(launch.command_line, file.native()); !script) return script.take_error();
    for (const std::string& arg : command.args) {
      launch.command_line += L' ';
      if (auto added = append_for_cmd(launch.command_line, win32::to_wide(arg)); !added) return added.take_error();
    }
    launch.command_line += L'"';
    return launch;
  }
  // The program's own name never holds a quote, and its parser takes quotes as they stand.
  Launch launch{file.native(), L"\"" + command.program.native() + L"\""};
  for (const std::string& arg : command.args) {
    launch.command_line += L' ';
    append_quoted(launch.command_line, win32::to_wide(arg));
  }
  return launch;
}

// The name part of an environment entry, compared without regard to letter case as the system does.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towupper(x) == std::towupper(y);
         });
}

// This process's environment with `overrides` set over it, as the system's environment block.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::pair<std::wstring, std::wstring>> wide;
  for (const auto& [name, value] : overrides) wide.emplace_back(win32::to_wide(name), win32::to_wide(value));
  std::wstring block;
  wchar_t* strings = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; entry != nullptr && *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    std::wstring_view text(entry);
    // Names of the hidden per-drive entries ("=C:=C:\...") start with "=".
    std::wstring_view name = text.substr(0, text.find(L'=', 1));
    bool overridden = std::any_of(wide.begin(), wide.end(), [&](const auto& o) { return same_name(o.first, name); });
    if (!overridden) block.append(text).push_back(L'\0');
  }
  ::FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : wide) block.append(name + L"=" + value).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Whether the extension of `file` is one of `extensions`, without regard to letter case.
bool has_extension_in(const fs::path& file, const std::vector<std::wstring>& extensions) {
  std::wstring extension = file.extension().native();
  return !extension.empty() && std::any_of(extensions.begin(), extensions.end(), [&](const std::wstring& listed) {
    return same_name(listed, extension);
  });
}

// The extensions of executable files, in the order of PATHEXT.
std::vector<std::wstring> executable_extensions() {
  const wchar_t* listed = ::_wgetenv(L"PATHEXT");
  std::wstring_view rest = listed != nullptr ? listed : L".COM;.EXE;.BAT;.CMD";
  std::vector<std::wstring> extensions;
  while (!rest.empty()) {
    size_t semicolon = rest.find(L';');
    std::wstring_view extension = rest.substr(0, semicolon);
    if (!extension.empty()) extensions.emplace_back(extension);
    rest.remove_prefix(semicolon == std::wstring_view::npos ? rest.size() : semicolon + 1);
  }
  return extensions;
}

bool is_file(const fs::path& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// `candidate` when it has an executable extension and is a file, else the first file of `candidate`
// with one of the extensions appended.
std::optional<fs::path> executable_at(const fs::path& candidate, const std::vector<std::wstring>& extensions) {
  if (has_extension_in(candidate, extensions)) {
    if (is_file(candidate)) return candidate;
    return std::nullopt;
  }
  for (const std::wstring& extension : extensions) {
    fs::path file = candidate;
    file += extension;
    if (is_file(file)) return file;
  }
  return std::nullopt;
}

Result<StartedProgram> read_started_program() {
  std::wstring executable(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, executable.data(), static_cast<DWORD>(executable.size()));
    if (length == 0) return last_error();
    if (length < executable.size()) {
      executable.resize(length);
      break;
    }
    executable.resize(executable.size() * 2);
  }
  StartedProgram program{fs::path(executable), {}};
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (argv == nullptr) return last_error();
  for (int i = 1; i < count; ++i) program.args.push_back(win32::to_utf8(argv[i]));
  ::LocalFree(argv);
  return program;
}

// Read before main runs, so before anything can have moved or replaced the executable.
const Result<StartedProgram> g_started_program = read_started_program();

}  // namespace

// ---- PipeReader ----

Result<bool> PipeReader::fill() {
  auto more = read_chunk(handle_of(pipe_), buffer_);
  if (more && !*more) eof_ = true;
  return more;
}

// ---- Child ----

// The process handle keeps the process id from being reused while the Child exists; `reaped` turns
// true once a wait has seen the process end.
struct Child::State {
  SystemHandle process;
  SystemHandle job;  // the child's own job; none for a program on its own
  std::mutex mutex;
  bool reaped = false;
  bool killed = false;  // `kill` ended it
  std::optional<int32_t> code;
  std::string wait_error;  // set when the system wait failed; the child then counts as reaped
};

Child::Child(ProcessId id, bool kill_on_drop, std::shared_ptr<State> state)
    : id_(id), kill_on_drop_(kill_on_drop), state_(std::move(state)) {}

// A program on its own starts in a process group of its own and outside this process's job.
Result<std::unique_ptr<Child>> Child::launch(const Command& command, bool on_its_own) {
  auto line = launch_line(command);
  if (!line) return line.take_error();
  std::wstring environment = environment_block(command.env);
  std::wstring cwd = command.cwd ? command.cwd->native() : std::wstring();

  PROCESS_INFORMATION started{};
  {
    std::lock_guard lock(g_start_mutex);
    if (g_ending && !on_its_own) return fail(win32::error_text(ERROR_CANCELLED));
    auto streams = child_streams(command);
    if (!streams) return streams.take_error();
    InheritedHandles inherited;
    if (auto named = inherited.name(*streams); !named) return named.take_error();
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = handle_of(streams->child[0]);
    startup.StartupInfo.hStdOutput = handle_of(streams->child[1]);
    startup.StartupInfo.hStdError = handle_of(streams->child[2]);
    startup.lpAttributeList = inherited.list();
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
    if (on_its_own) flags |= CREATE_NEW_PROCESS_GROUP;
    BOOL inherit = inherited.list() != nullptr;
    if (!::CreateProcessW(line->application.c_str(), line->command_line.data(), nullptr, nullptr, inherit, flags,
                          environment.data(), command.cwd ? cwd.c_str() : nullptr, &startup.StartupInfo,
                          &started)) {
      return last_error();
    }
    auto state = std::make_shared<State>();
    state->process = own(started.hProcess);
    SystemHandle thread = own(started.hThread);
    if (!on_its_own) {
      ::AssignProcessToJobObject(children_job(), started.hProcess);
      // Assigned second, the child's own job nests in the job of all children.
      HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
      if (job != nullptr) state->job = own(job);
      if (job == nullptr || !::AssignProcessToJobObject(job, started.hProcess)) {
        Error error = last_error();
        ::TerminateProcess(started.hProcess, kKilledExitCode);
        return error;
      }
    }
    ::ResumeThread(started.hThread);
    std::unique_ptr<Child> child(
        new Child(ProcessId(started.dwProcessId), command.kill_on_drop && !on_its_own, std::move(state)));
    if (streams->stdout_pipe) child->stdout_.emplace(PipeReader(std::move(streams->stdout_pipe)));
    if (streams->stderr_pipe) child->stderr_.emplace(PipeReader(std::move(streams->stderr_pipe)));
    // The child's ends close here, with `streams`: a pipe ends when the child closes its copy.
    return child;
  }
}

void Child::stop_every_child(std::chrono::milliseconds) {
  std::lock_guard lock(g_start_mutex);
  g_ending = true;
  ::TerminateJobObject(children_job(), kKilledExitCode);
}

Child::~Child() {
  std::lock_guard lock(state_->mutex);
  if (!state_->reaped && kill_on_drop_) ::TerminateJobObject(handle_of(state_->job), kKilledExitCode);
}

Result<void> Child::kill(std::chrono::milliseconds) {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return fail("can't kill an exited process");
  // A process that has ended but was not waited for yet keeps its exit code.
  bool running = ::WaitForSingleObject(handle_of(state_->process), 0) == WAIT_TIMEOUT;
  if (!::TerminateJobObject(handle_of(state_->job), kKilledExitCode)) return last_error();
  if (running) state_->killed = true;
  return {};
}

bool Child::reaped() {
  std::lock_guard lock(state_->mutex);
  return state_->reaped;
}

Result<std::optional<int32_t>> Child::wait() {
  State& state = *state_;
  // Any number of threads may wait on the process handle at once; it stays valid while the Child lives.
  DWORD waited = ::WaitForSingleObject(handle_of(state.process), INFINITE);
  DWORD wait_error = waited == WAIT_FAILED ? ::GetLastError() : 0;
  std::lock_guard lock(state.mutex);
  if (!state.reaped) {
    state.reaped = true;
    DWORD code = 0;
    if (waited != WAIT_OBJECT_0) {
      state.wait_error = win32::error_text(wait_error);
    } else if (!::GetExitCodeProcess(handle_of(state.process), &code)) {
      state.wait_error = win32::error_text(::GetLastError());
    } else if (!state.killed) {
      state.code = static_cast<int32_t>(code);
    }
  }
  if (!state.wait_error.empty()) return fail(state.wait_error);
  return state.code;
}

Result<ProcessOutput> Child::wait_with_output() {
  ProcessOutput output;
  std::optional<PipeReader> out = take_stdout();
  std::optional<PipeReader> err = take_stderr();
  // Anonymous pipes have no waiting on two at once: standard error is read on a thread of its own, so
  // that a full pipe cannot stall the child.
  Result<std::string> err_bytes = std::string();
  std::thread err_reader([&] {
    if (err) err_bytes = err->read_to_end();
  });
  Result<std::string> out_bytes = out ? out->read_to_end() : Result<std::string>(std::string());
  err_reader.join();
  if (!out_bytes) return out_bytes.take_error();
  if (!err_bytes) return err_bytes.take_error();
  output.stdout_bytes = std::move(*out_bytes);
  output.stderr_bytes = std::move(*err_bytes);
  auto code = wait();
  if (!code) return code.take_error();
  output.code = *code;
  return output;
}

void wait_for_process_end(ProcessId id) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, id.value());
  if (process == nullptr) return;  // no such process
  ::WaitForSingleObject(process, INFINITE);
  ::CloseHandle(process);
}

Result<StartedProgram> started_program() { return g_started_program; }

std::optional<fs::path> find_executable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const fs::path file(win32::to_wide(name));
  const std::vector<std::wstring> extensions = executable_extensions();
  if (file.has_parent_path()) return executable_at(file, extensions);
  const wchar_t* search_path = ::_wgetenv(L"PATH");
  if (search_path == nullptr) return std::nullopt;
  // Entries are separated by ";"; an entry in quotes may hold one.
  std::wstring dir;
  bool quoted = false;
  for (const wchar_t* at = search_path;; ++at) {
    if (*at == L'"') {
      quoted = !quoted;
    } else if (*at != L'\0' && (*at != L';' || quoted)) {
      dir += *at;
    } else {
      fs::path candidate = dir.empty() ? fs::path(L".") / file : fs::path(dir) / file;
      if (auto found = executable_at(candidate, extensions)) return found;
      if (*at == L'\0') return std::nullopt;
      dir.clear();
    }
  }
}

bool process_exists(ProcessId id) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, id.value());
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;  // another user's exists too
  bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

}  // namespace tulvik::platform
