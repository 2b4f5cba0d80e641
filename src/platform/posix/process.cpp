#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/runtime.hpp"
#include "support/text.hpp"

extern char** environ;

namespace tulvik::platform {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

Error os_failure(int errnum) { return fail(os_error_text(errnum)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One read of up to kReadChunk bytes appended to `into`. Answers false at the end of the stream.
Result<bool> read_chunk(int fd, std::string& into) {
  std::array<char, kReadChunk> chunk;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(errno);
    into.append(chunk.data(), static_cast<size_t>(n));
    return n > 0;
  }
}

// Both ends of a pipe, closed on scope exit unless released.
struct PipeFds {
  int read = -1;
  int write = -1;
  ~PipeFds() {
    close_fd(read);
    close_fd(write);
  }
};

Result<void> open_pipe(PipeFds& fds) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) < 0) return os_failure(errno);
  fds.read = ends[0];
  fds.write = ends[1];
  return {};
}

// posix_spawn's file actions and attributes, released on scope exit.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// posix_spawn's functions answer an error number instead of setting errno.
Result<void> spawn_result(int rc) {
  if (rc != 0) return os_failure(rc);
  return {};
}

// The child starts with no blocked signals and with SIGPIPE at its default, whatever this process
// has set for itself; in a session of its own when `new_session`.
Result<void> set_attributes(posix_spawnattr_t* attr, bool new_session) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  int rc = posix_spawnattr_setsigmask(attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(attr, flags);
  return spawn_result(rc);
}

// Points the child's `target` descriptor at the null device.
Result<void> redirect_to_null(posix_spawn_file_actions_t* actions, int target, int flags) {
  return spawn_result(posix_spawn_file_actions_addopen(actions, target, "/dev/null", flags, 0));
}

// Points the child's `target` descriptor at one end of a new pipe: the read end when the child reads.
Result<void> redirect_to_pipe(posix_spawn_file_actions_t* actions, int target, PipeFds& pipe, bool child_reads) {
  auto opened = open_pipe(pipe);
  if (!opened) return opened;
  return spawn_result(posix_spawn_file_actions_adddup2(actions, child_reads ? pipe.read : pipe.write, target));
}

Result<void> setup_input(posix_spawn_file_actions_t* actions, InputMode mode, PipeFds& pipe) {
  switch (mode) {
    case InputMode::Null: return redirect_to_null(actions, STDIN_FILENO, O_RDONLY);
    case InputMode::ClosedPipe: return redirect_to_pipe(actions, STDIN_FILENO, pipe, true);
    case InputMode::Inherit: break;
  }
  return {};
}

Result<void> setup_output(posix_spawn_file_actions_t* actions, OutputMode mode, int target, PipeFds& pipe) {
  switch (mode) {
    case OutputMode::Null: return redirect_to_null(actions, target, O_WRONLY);
    case OutputMode::Pipe: return redirect_to_pipe(actions, target, pipe, false);
    case OutputMode::Inherit: break;
  }
  return {};
}

// This process's environment with `overrides` set over it, as "NAME=value" texts.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool overridden = false;
    for (const auto& [key, value] : overrides) overridden = overridden || key == name;
    if (!overridden) entries.emplace_back(text);
  }
  for (const auto& [key, value] : overrides) entries.push_back(key + "=" + value);
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::optional<int32_t> exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<int32_t>(WEXITSTATUS(status));
  return std::nullopt;
}

Result<StartedProgram> read_started_program() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return os_failure(error.value());
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  StartedProgram program{std::move(executable), {}};
  // NUL-terminated arguments; the first is argv[0].
  for (size_t at = cmdline.find('\0'); at != std::string::npos && at + 1 < cmdline.size();) {
    size_t end = cmdline.find('\0', at + 1);
    program.args.push_back(cmdline.substr(at + 1, end - at - 1));
    at = end;
  }
  return program;
}

// Read before main runs, so before anything can have moved or replaced the executable.
const Result<StartedProgram> g_started_program = read_started_program();

}  // namespace

// ---- PipeReader ----

Result<bool> PipeReader::fill() {
  auto more = read_chunk(static_cast<int>(pipe_.native()), buffer_);
  if (more && !*more) eof_ = true;
  return more;
}

// ---- Child ----

// Guards the pid: `reaped` turns true under the lock when the pid is given back to the system.
struct Child::State {
  std::mutex mutex;
  std::condition_variable reaped_cv;
  bool waiting = false;  // one thread blocks in the system wait; the others wait on reaped_cv
  bool reaped = false;
  std::optional<int32_t> code;
  std::string wait_error;  // set when the system wait failed; the child then counts as reaped
};

Child::Child(ProcessId id, bool kill_on_drop, std::unique_ptr<State> state)
    : id_(id), kill_on_drop_(kill_on_drop), state_(std::move(state)) {}

// A program on its own runs in a session of its own.
Result<std::unique_ptr<Child>> Child::launch(const Command& command, bool new_session) {
  SpawnSetup setup;
  PipeFds in, out, err;
  auto prepared = set_attributes(setup.attr(), new_session);
  if (prepared) prepared = setup_input(setup.actions(), command.stdin_mode, in);
  if (prepared) prepared = setup_output(setup.actions(), command.stdout_mode, STDOUT_FILENO, out);
  if (prepared) prepared = setup_output(setup.actions(), command.stderr_mode, STDERR_FILENO, err);
  if (prepared && command.cwd) {
    prepared = spawn_result(posix_spawn_file_actions_addchdir_np(setup.actions(), command.cwd->c_str()));
  }
  // Last, after the standard streams are in place: a program on its own keeps none of this process's
  // descriptors that were not opened close-on-exec (such as a lock that this process holds).
  if (prepared && new_session) prepared = spawn_result(posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3));
  if (!prepared) return prepared.take_error();

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program.string());
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<std::string> env_texts = child_environment(command.env);
  std::vector<char*> envp = pointers_to(env_texts);

  const char* program = argv_texts.front().c_str();
  bool by_path = argv_texts.front().find('/') == std::string::npos;
  pid_t pid = -1;
  int rc = by_path ? posix_spawnp(&pid, program, setup.actions(), setup.attr(), argv.data(), envp.data())
                   : posix_spawn(&pid, program, setup.actions(), setup.attr(), argv.data(), envp.data());
  if (rc != 0) return os_failure(rc);

  std::unique_ptr<Child> child(new Child(ProcessId(static_cast<uint32_t>(pid)), command.kill_on_drop && !new_session,
                                         std::make_unique<State>()));
  if (out.read >= 0) child->stdout_.emplace(PipeReader(SystemHandle(std::exchange(out.read, -1))));
  if (err.read >= 0) child->stderr_.emplace(PipeReader(SystemHandle(std::exchange(err.read, -1))));
  // The child's ends (and the write end of a closed standard input) close with `in`, `out` and `err`.
  return child;
}

Child::~Child() {
  const pid_t pid = static_cast<pid_t>(id_.value());
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return;
    if (kill_on_drop_) ::kill(pid, SIGKILL);
  }
  // Nobody holds this child any more, so nobody can signal the pid after it is reaped here.
  spawn("child-reaper", [pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

Result<void> Child::kill() {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return fail("can't kill an exited process");
  if (::kill(static_cast<pid_t>(id_.value()), SIGKILL) < 0) return os_failure(errno);
  return {};
}

bool Child::reaped() {
  std::lock_guard lock(state_->mutex);
  return state_->reaped;
}

Result<std::optional<int32_t>> Child::wait() {
  const pid_t pid = static_cast<pid_t>(id_.value());
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  state.reaped_cv.wait(lock, [&state] { return state.reaped || !state.waiting; });
  if (!state.reaped) {
    state.waiting = true;
    lock.unlock();
    // Block until the child has ended without reaping it, so that its pid stays ours until the
    // lock is held again: `kill` never races with the reap below.
    siginfo_t info;
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    int wait_errno = errno;
    lock.lock();
    state.waiting = false;
    int status = 0;
    if (rc == 0 && ::waitpid(pid, &status, 0) < 0) {
      rc = -1;
      wait_errno = errno;
    }
    // After a failure the pid is no longer ours either (someone else reaped it): never signal it.
    state.reaped = true;
    if (rc == 0) {
      state.code = exit_code_of(status);
    } else {
      state.wait_error = os_error_text(wait_errno);
    }
    state.reaped_cv.notify_all();
  }
  if (!state.wait_error.empty()) return fail(state.wait_error);
  return state.code;
}

Result<ProcessOutput> Child::wait_with_output() {
  ProcessOutput output;
  std::optional<PipeReader> out = take_stdout();
  std::optional<PipeReader> err = take_stderr();
  auto fd_of = [](const std::optional<PipeReader>& pipe) {
    return pipe ? static_cast<int>(pipe->pipe_.native()) : -1;
  };
  std::array<pollfd, 2> fds{{{fd_of(out), POLLIN, 0}, {fd_of(err), POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&output.stdout_bytes, &output.stderr_bytes};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      auto more = read_chunk(fds[i].fd, *sinks[i]);
      if (!more) return more.take_error();
      if (!*more) fds[i].fd = -1;  // poll skips negative descriptors
    }
  }
  auto code = wait();
  if (!code) return code.take_error();
  output.code = *code;
  return output;
}

void wait_for_process_end(ProcessId id) {
  // Called through syscall(): this C library's header declares pidfd_open without C linkage.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(id.value()), 0));
  if (fd < 0) return;  // no such process
  pollfd end{fd, POLLIN, 0};  // readable once the process has ended
  while (::poll(&end, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

Result<StartedProgram> started_program() { return g_started_program; }

std::optional<std::filesystem::path> find_executable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::filesystem::path file(name);
  if (name.find('/') != std::string_view::npos) {
    if (is_executable_file(file)) return file;
    return std::nullopt;
  }
  const char* search_path = std::getenv("PATH");
  if (search_path == nullptr) return std::nullopt;
  std::string_view rest(search_path);
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::filesystem::path candidate = dir.empty() ? std::filesystem::path(".") / file : std::filesystem::path(dir) / file;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

bool process_exists(ProcessId id) {
  // Signal 0 checks only whether the process could be signalled; EPERM means it exists.
  return ::kill(static_cast<pid_t>(id.value()), 0) == 0 || errno == EPERM;
}

}  // namespace tulvik::platform
