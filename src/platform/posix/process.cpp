// Child processes on POSIX (Linux). A child is made with _Fork and execve rather than posix_spawn: a
// child bound to this program arms PR_SET_PDEATHSIG itself, between the fork and the exec, and
// posix_spawn has no step for that. Between the two the child makes only async-signal-safe system
// calls on what the parent prepared.
//
// The death signal follows the thread that made the child, not the process: the bound children are
// made on one thread that lives as long as the process (`ChildStarter`), never on a worker thread that
// may end while they run. Each bound child leads a process group of its own; stopping it signals the
// group. A child is never reaped while a stop signals its group, so that neither its id nor its group's
// can pass to another process meanwhile.
#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/runtime.hpp"
#include "platform/thread.hpp"
#include "support/text.hpp"

extern char** environ;

namespace tulvik::platform {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

// How long the reaper of orphans waits before it looks again at a child that other code reaps.
constexpr std::chrono::seconds kOrphanReaperPause{1};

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

// What the child does between the fork and the exec, all prepared by the parent: `path` is the file
// to run, `argv` and `envp` end in a null pointer.
struct ExecPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;          // none: this process's working folder
  std::array<int, 3> streams{-1, -1, -1};  // what becomes standard input, output and error; -1 keeps it
  bool own_session = false;           // a session of its own
  pid_t parent = 0;                   // when bound: this process, whose end ends the child
};

// Marks every descriptor from `first` on close-on-exec; async-signal-safe. Kernels before 5.11 lack the
// flag of close_range: the open descriptors are then read from /proc/self/fd with raw system calls.
bool close_on_exec_from(unsigned first) {
  if (::close_range(first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  if (errno != ENOSYS && errno != EINVAL) return false;
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char entries[4096];
  bool done = true;
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) {
      done = n == 0;
      break;
    }
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
      at += entry->d_reclen;
      unsigned fd = 0;
      const char* digit = entry->d_name;
      for (; *digit >= '0' && *digit <= '9'; ++digit) fd = fd * 10 + static_cast<unsigned>(*digit - '0');
      if (*digit != '\0' || digit == entry->d_name || fd < first) continue;  // ".", ".." and the standard streams
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
  }
  ::close(dir);
  return done;
}

// Runs in the child after the fork; never returns. A failure is written to `report` as an error number.
[[noreturn]] void exec_in_child(const ExecPlan& plan, int report) {
  // Until the exec, a signal would run this program's handlers in the copy: caught signals go back to
  // their defaults, and so does SIGPIPE, whatever this process has set for itself.
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action;
    if (::sigaction(signal, nullptr, &action) != 0) continue;
    if (signal == SIGPIPE || (action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL)) {
      action.sa_handler = SIG_DFL;
      action.sa_flags = 0;
      ::sigaction(signal, &action, nullptr);
    }
  }
  bool ready = plan.own_session ? ::setsid() >= 0 : ::setpgid(0, 0) == 0;
  if (ready && plan.parent != 0) {
    ready = ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
    // Armed after the fork, the signal misses a parent that ended before: the child then ends itself.
    if (ready && ::getppid() != plan.parent) ::_exit(127);
  }
  for (int target = 0; ready && target < 3; ++target) {
    int source = plan.streams[static_cast<size_t>(target)];
    if (source < 0) continue;
    // dup2 onto itself would keep the close-on-exec flag.
    ready = source == target ? ::fcntl(target, F_SETFD, 0) == 0 : ::dup2(source, target) == target;
  }
  if (ready && plan.cwd != nullptr) ready = ::chdir(plan.cwd) == 0;
  // The program gets its three standard streams and none of this process's other descriptors, also
  // those that were not opened close-on-exec (a kept-alive connection, a WebSocket, a held lock).
  if (ready) ready = close_on_exec_from(3);
  if (ready) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
  }
  int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// Forks and runs `plan` in the child. Answers the child's id once it runs the program; the child's
// failure to get there fails with its error, and the child is then reaped.
Result<pid_t> fork_exec(const ExecPlan& plan) {
  PipeFds report;
  if (auto opened = open_pipe(report); !opened) return opened.take_error();
  // No signal is handled on this thread while the child is a copy of it; the child clears the mask.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::_Fork();
  if (pid == 0) exec_in_child(plan, report.write);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return os_failure(fork_errno);
  close_fd(report.write);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report.read, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof child_errno)) return pid;  // the exec closed the pipe
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return os_failure(child_errno);
}

// The one thread that makes the children bound to this program, so that their death signal comes with
// the end of the process and not with the end of the thread that asked for them. Never destroyed: its
// thread lives as long as the process.
class ChildStarter {
 public:
  ChildStarter() {
    std::thread([this] { serve(); }).detach();
  }

  // Runs `fn` on the thread and waits for it.
  void run(const std::function<void()>& fn) {
    Call call{&fn};
    std::unique_lock lock(mutex_);
    calls_.push_back(&call);
    changed_.notify_all();
    changed_.wait(lock, [&call] { return call.done; });
  }

 private:
  struct Call {
    const std::function<void()>* fn;
    bool done = false;
  };

  void serve() {
    name_this_thread("child-starter");
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !calls_.empty(); });
      Call* call = calls_.front();
      calls_.pop_front();
      lock.unlock();
      (*call->fn)();
      lock.lock();
      call->done = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Call*> calls_;
};

// A process as /proc/<pid>/stat shows it.
struct ProcessEntry {
  pid_t pid = 0;
  char state = 0;  // 'Z' or 'X': it has ended
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;

  bool ended() const { return state == 'Z' || state == 'X'; }
};

// Every process that /proc lists, as far as each can still be read.
std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> processes;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return processes;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    std::string path = std::string("/proc/") + entry->d_name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended meanwhile
    std::array<char, 512> text{};
    ssize_t n = ::read(fd, text.data(), text.size() - 1);
    ::close(fd);
    if (n <= 0) continue;
    // "pid (name) state ppid pgrp session ...": the name may hold blanks and parentheses, so read after
    // the last ")".
    const char* after_name = std::strrchr(text.data(), ')');
    ProcessEntry process{.pid = static_cast<pid_t>(pid)};
    if (after_name == nullptr || std::sscanf(after_name + 1, " %c %d %d %d", &process.state, &process.parent,
                                             &process.group, &process.session) != 4) {
      continue;
    }
    processes.push_back(process);
  }
  ::closedir(proc);
  return processes;
}

// Whether a process that has not ended is one of `leaders` or in one of the process groups they lead.
bool any_process_left(const std::vector<pid_t>& leaders) {
  auto in = [&leaders](pid_t id) { return std::find(leaders.begin(), leaders.end(), id) != leaders.end(); };
  const std::vector<ProcessEntry> processes = list_processes();
  return std::any_of(processes.begin(), processes.end(),
                     [&](const ProcessEntry& p) { return !p.ended() && (in(p.group) || in(p.pid)); });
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

// Guards the pid: `reaped` turns true under the lock when the pid is given back to the system, which
// never happens while a stop is signalling the child's group.
struct Child::State {
  State(pid_t id, bool own) : pid(id), on_its_own(own) {}

  const pid_t pid;
  const bool on_its_own;  // a program on its own (start_detached), which no stop reaches
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;  // one thread blocks in the system wait; the others wait on `changed`
  int stops = 0;         // stops under way, which hold the reap back
  bool reaped = false;
  std::optional<int32_t> code;
  std::string wait_error;  // set when the system wait failed; the child then counts as reaped

  // The children that this code started and that are not reaped yet (bound ones, for the program's end,
  // and programs on their own), and the starter of the bound ones. A child is forked and listed under
  // `mutex`, so that the reaper of orphans, which decides under it too, never takes one of them.
  struct Bound {
    std::mutex mutex;
    std::vector<std::shared_ptr<State>> unreaped;
    bool ending = false;              // end_this_program has taken the list: no child starts any more
    bool adopting = false;            // adopt_orphans was called
    ChildStarter* starter = nullptr;  // made at the first start
  };
  // Never destroyed: detached tasks may still reap while the process ends. A copy of this process that
  // fork alone made (a test's death test) has none of these children and no starter thread: it gets a
  // list of its own, and the copy of the old one, perhaps locked, stays unused.
  static Bound* bound;
  static Bound* first_bound() {
    ::pthread_atfork(nullptr, nullptr, [] { bound = new Bound; });
    return new Bound;
  }

  // Sends `signal` to the child's group, and to the child itself should it have moved to another group.
  // The caller holds `mutex` and the child is not reaped.
  void signal_tree(int signal) const {
    ::kill(-pid, signal);
    if (::getpgid(pid) != pid) ::kill(pid, signal);
  }

  Result<std::optional<int32_t>> wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return reaped || !waiting; });
    if (!reaped) {
      waiting = true;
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
      changed.wait(lock, [this] { return stops == 0; });
      waiting = false;
      int status = 0;
      if (rc == 0 && ::waitpid(pid, &status, 0) < 0) {
        rc = -1;
        wait_errno = errno;
      }
      // After a failure the pid is no longer ours either (someone else reaped it): never signal it.
      reaped = true;
      if (rc == 0) {
        code = exit_code_of(status);
      } else {
        wait_error = os_error_text(wait_errno);
      }
      forget();
      changed.notify_all();
    }
    if (!wait_error.empty()) return fail(wait_error);
    return code;
  }

  // Takes the reaped child off the list of children.
  void forget() {
    std::lock_guard lock(bound->mutex);
    std::erase_if(bound->unreaped, [this](const std::shared_ptr<State>& child) { return child.get() == this; });
  }

  // The children of this process that this code did not start: orphans of the trees of its children,
  // adopted. Left out are those in this process's own process group (the children of other code in it,
  // which reaps them itself) and those in the session of a program on its own. The caller holds
  // bound->mutex.
  static std::vector<ProcessEntry> adopted_orphans() {
    const pid_t self = ::getpid();
    const pid_t own_group = ::getpgrp();
    std::vector<ProcessEntry> orphans;
    for (const ProcessEntry& process : list_processes()) {
      if (process.parent != self || process.group == own_group) continue;
      bool started_here = std::any_of(bound->unreaped.begin(), bound->unreaped.end(), [&](const auto& child) {
        return child->pid == process.pid || (child->on_its_own && child->pid == process.session);
      });
      if (!started_here) orphans.push_back(process);
    }
    return orphans;
  }

  // Reaps the adopted orphans that have ended; none once the program is ending, so that the ids that its
  // end signals stay those of the orphans it saw.
  static void reap_ended_orphans() {
    std::lock_guard lock(bound->mutex);
    if (bound->ending) return;
    for (const ProcessEntry& orphan : adopted_orphans()) {
      if (orphan.ended()) ::waitpid(orphan.pid, nullptr, WNOHANG);
    }
  }

  // The reaper's thread: whenever a child of this process has ended, reaps the orphans that have. A
  // child that other code reaps (a `Child`'s wait, a library's) stays as it is, and the reaper looks
  // again a moment later, by when that code has reaped it.
  [[noreturn]] static void reap_orphans_forever() {
    for (;;) {
      siginfo_t info{};
      int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
      if (rc < 0 && errno == EINTR) continue;
      reap_ended_orphans();
      // Gone once reaped: the wait for it fails.
      bool gone = rc == 0 && ::waitid(P_PID, static_cast<id_t>(info.si_pid), &info, WEXITED | WNOWAIT | WNOHANG) < 0;
      if (!gone) std::this_thread::sleep_for(kOrphanReaperPause);
    }
  }

  // Sends `signal` to an orphan and its group. No orphan is reaped while the program ends, so the id
  // and the group are still the orphan's.
  static void signal_orphan(const ProcessEntry& orphan, int signal) {
    ::kill(-orphan.group, signal);
    ::kill(orphan.pid, signal);
  }

  // Sends `signal` to the adopted orphans that have not ended and are not in `orphans` yet, and adds
  // them. Answers whether there was one.
  static bool signal_new_orphans(std::vector<ProcessEntry>& orphans, int signal) {
    std::lock_guard lock(bound->mutex);
    bool found = false;
    for (const ProcessEntry& orphan : adopted_orphans()) {
      bool known = std::any_of(orphans.begin(), orphans.end(),
                               [&](const ProcessEntry& signalled) { return signalled.pid == orphan.pid; });
      if (orphan.ended() || known) continue;
      signal_orphan(orphan, signal);
      orphans.push_back(orphan);
      found = true;
    }
    return found;
  }

  // Waits until no process of `orphans` or of their groups is left, giving each orphan that comes
  // meanwhile `signal`, or until `deadline`. An orphan's own orphans (what it started in groups of their
  // own) come to this process by the time it has ended, so a look for them follows every look that
  // finds nothing left.
  static void stop_orphans_until(std::vector<ProcessEntry>& orphans, int signal,
                                 std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      std::vector<pid_t> ids;
      for (const ProcessEntry& orphan : orphans) ids.insert(ids.end(), {orphan.pid, orphan.group});
      bool left = any_process_left(ids);
      bool more = signal_new_orphans(orphans, signal);
      if (!(left || more) || std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Stops the children of `states` that are not reaped: their groups get SIGTERM, then SIGKILL once no
  // process of them is left or `grace` has passed. With `orphans_too` the adopted orphans are stopped in
  // the same way, together with the children, and those that come on the way get the same signal; after
  // the SIGKILL, the orphans that still come are killed for at most another `grace`. Answers how many
  // children it stopped.
  static size_t stop(const std::vector<std::shared_ptr<State>>& states, std::chrono::milliseconds grace,
                     bool orphans_too = false) {
    std::vector<State*> stopping;
    std::vector<pid_t> leaders;
    for (const std::shared_ptr<State>& state : states) {
      std::lock_guard lock(state->mutex);
      if (state->reaped) continue;
      ++state->stops;
      state->signal_tree(SIGTERM);
      stopping.push_back(state.get());
      leaders.push_back(state->pid);
    }
    std::vector<ProcessEntry> orphans;
    if (orphans_too) signal_new_orphans(orphans, SIGTERM);
    if (stopping.empty() && orphans.empty()) return 0;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (any_process_left(leaders) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (orphans_too) stop_orphans_until(orphans, SIGTERM, deadline);
    for (State* state : stopping) {
      std::lock_guard lock(state->mutex);
      state->signal_tree(SIGKILL);
      --state->stops;
      state->changed.notify_all();
    }
    if (orphans_too) {
      for (const ProcessEntry& orphan : orphans) signal_orphan(orphan, SIGKILL);
      stop_orphans_until(orphans, SIGKILL, std::chrono::steady_clock::now() + grace);
    }
    return stopping.size();
  }
};

Child::State::Bound* Child::State::bound = Child::State::first_bound();

Child::Child(ProcessId id, bool kill_on_drop, std::shared_ptr<State> state)
    : id_(id), kill_on_drop_(kill_on_drop), state_(std::move(state)) {}

// A program on its own runs in a session of its own; any other child is bound to this program.
Result<std::unique_ptr<Child>> Child::launch(const Command& command, bool on_its_own) {
  ExecPlan plan;
  plan.own_session = on_its_own;
  SystemHandle null_device;
  PipeFds in, out, err;
  auto null_fd = [&null_device]() -> Result<int> {
    if (!null_device) {
      int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (fd < 0) return os_failure(errno);
      null_device = SystemHandle(fd);
    }
    return static_cast<int>(null_device.native());
  };
  // The child's end of a new pipe: the read end when the child reads.
  auto pipe_end = [](PipeFds& pipe, bool child_reads) -> Result<int> {
    if (auto opened = open_pipe(pipe); !opened) return opened.take_error();
    return child_reads ? pipe.read : pipe.write;
  };
  auto output = [&](OutputMode mode, PipeFds& pipe) -> Result<int> {
    switch (mode) {
      case OutputMode::Null: return null_fd();
      case OutputMode::Pipe: return pipe_end(pipe, false);
      case OutputMode::Inherit: break;
    }
    return -1;
  };
  Result<int> input = -1;
  if (command.stdin_mode == InputMode::Null) input = null_fd();
  if (command.stdin_mode == InputMode::ClosedPipe) input = pipe_end(in, true);
  Result<int> output_fd = output(command.stdout_mode, out);
  Result<int> error_fd = output(command.stderr_mode, err);
  for (Result<int>* stream : {&input, &output_fd, &error_fd}) {
    if (!*stream) return stream->take_error();
  }
  plan.streams = {*input, *output_fd, *error_fd};

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program.string());
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<std::string> env_texts = child_environment(command.env);
  std::vector<char*> envp = pointers_to(env_texts);
  plan.argv = argv.data();
  plan.envp = envp.data();
  // A bare name is looked up in the folders of this process's PATH, as posix_spawnp does.
  std::filesystem::path file = command.program;
  if (argv_texts.front().find('/') == std::string::npos) {
    std::optional<std::filesystem::path> found = find_executable(argv_texts.front());
    if (!found) return os_failure(ENOENT);
    file = std::move(*found);
  }
  plan.path = file.c_str();
  if (command.cwd) plan.cwd = command.cwd->c_str();

  Result<pid_t> pid = os_failure(ECANCELED);
  std::shared_ptr<State> state;
  State::Bound& children = *State::bound;
  auto fork_and_list = [&] {
    std::lock_guard lock(children.mutex);
    if (children.ending && !on_its_own) return;
    pid = fork_exec(plan);
    if (!pid) return;
    state = std::make_shared<State>(*pid, on_its_own);
    children.unreaped.push_back(state);
  };
  if (on_its_own) {
    fork_and_list();
  } else {
    plan.parent = ::getpid();
    ChildStarter* starter;
    {
      std::lock_guard lock(children.mutex);
      if (children.starter == nullptr) children.starter = new ChildStarter;
      starter = children.starter;
    }
    starter->run(fork_and_list);
  }
  if (!pid) return pid.take_error();

  std::unique_ptr<Child> child(
      new Child(ProcessId(static_cast<uint32_t>(*pid)), command.kill_on_drop && !on_its_own, std::move(state)));
  if (out.read >= 0) child->stdout_.emplace(PipeReader(SystemHandle(std::exchange(out.read, -1))));
  if (err.read >= 0) child->stderr_.emplace(PipeReader(SystemHandle(std::exchange(err.read, -1))));
  // The child's ends (and the write end of a closed standard input) close with `in`, `out` and `err`.
  return child;
}

void Child::stop_every_child(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<State>> bound;
  bool adopting;
  {
    std::lock_guard lock(State::bound->mutex);
    State::bound->ending = true;
    std::copy_if(State::bound->unreaped.begin(), State::bound->unreaped.end(), std::back_inserter(bound),
                 [](const std::shared_ptr<State>& child) { return !child->on_its_own; });
    adopting = State::bound->adopting;
  }
  State::stop(bound, grace, adopting);
}

void adopt_orphans() {
  using State = Child::State;
  std::lock_guard lock(State::bound->mutex);
  if (State::bound->adopting || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return;
  State::bound->adopting = true;
  spawn("orphan-reaper", State::reap_orphans_forever);
}

Child::~Child() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return;
    if (kill_on_drop_) state_->signal_tree(SIGKILL);
  }
  // Nobody holds this child any more, so only the reaper and a stop at the program's end reach it.
  spawn("child-reaper", [state = state_] { (void)state->wait(); });
}

Result<void> Child::kill(std::chrono::milliseconds grace) {
  if (State::stop({state_}, grace) == 0) return fail("can't kill an exited process");
  return {};
}

bool Child::reaped() {
  std::lock_guard lock(state_->mutex);
  return state_->reaped;
}

Result<std::optional<int32_t>> Child::wait() { return state_->wait(); }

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
