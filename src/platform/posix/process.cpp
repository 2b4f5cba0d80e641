// Child processes on POSIX (Linux). A child is made with _Fork and execve rather than posix_spawn: the
// made process arms PR_SET_PDEATHSIG itself, between the fork and the exec, and posix_spawn has no step
// for that. Between the two it makes only async-signal-safe system calls on what the parent prepared.
//
// Every child that `Child::start` starts runs under a keeper of its own (keeper_main.cpp), this
// program's direct child, which starts the child as the leader of a process group, is the subreaper of
// its tree, passes on the leader's status through a socket and stops the tree when asked, when the
// leader ends, and when this program ends or dies. The keepers are made on one thread that lives as
// long as the process (`ChildStarter`), since their death signal follows the thread that made them.
// This program reaps only its own direct children, each by its id: the keepers and the programs on
// their own.
#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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

#include "keeper_protocol.hpp"
#include "platform/thread.hpp"
#include "support/text.hpp"
#include "support/timing.hpp"

extern char** environ;

namespace tulvik::platform {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

// How much longer than the grace the program's end waits for the keepers to end.
constexpr std::chrono::seconds kEndMargin{1};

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
  int keeper_socket = -1;  // the keeper's end of its socket; -1: a program on its own, in a session of its own
  pid_t parent = 0;        // with a keeper: this process, whose end the keeper learns by its death signal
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
  const bool kept = plan.keeper_socket >= 0;
  bool ready = kept || ::setsid() >= 0;
  if (ready && kept) {
    ready = ::prctl(PR_SET_PDEATHSIG, keeper::kProgramGoneSignal) == 0;
    // Armed after the fork, the signal misses a parent that ended before: the child then ends itself.
    if (ready && ::getppid() != plan.parent) ::_exit(127);
  }
  for (int target = 0; ready && target < 3; ++target) {
    int source = plan.streams[static_cast<size_t>(target)];
    if (source < 0) continue;
    // dup2 onto itself would keep the close-on-exec flag.
    ready = source == target ? ::fcntl(target, F_SETFD, 0) == 0 : ::dup2(source, target) == target;
  }
  // The keeper's two descriptors go to their fixed numbers through copies above them, so that neither
  // is closed by the other's dup2.
  if (ready && kept) {
    int socket = ::fcntl(plan.keeper_socket, F_DUPFD_CLOEXEC, 10);
    int report_copy = ::fcntl(report, F_DUPFD_CLOEXEC, 10);
    ready = socket >= 0 && report_copy >= 0 && ::dup2(socket, keeper::kSocketFd) == keeper::kSocketFd &&
            ::dup2(report_copy, keeper::kReportFd) == keeper::kReportFd;
    if (ready) report = keeper::kReportFd;
  }
  if (ready && plan.cwd != nullptr) ready = ::chdir(plan.cwd) == 0;
  // The program gets its three standard streams and none of this process's other descriptors, also
  // those that were not opened close-on-exec (a kept-alive connection, a WebSocket, a held lock); the
  // keeper gets its two besides.
  if (ready) ready = close_on_exec_from(kept ? keeper::kReportFd + 1 : 3);
  if (ready) {
    // The keeper reads its signals through a signalfd: they stay blocked across the exec, so that none
    // comes before it is ready for them.
    sigset_t mask;
    sigemptyset(&mask);
    if (kept) {
      for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, keeper::kProgramGoneSignal}) sigaddset(&mask, signal);
    }
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
  }
  int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// Forks and runs `plan` in the child. Answers the child's id once its program runs (with a keeper: once
// the keeper's leader runs its program); a failure to get there fails with its error, and the child is
// then reaped.
Result<pid_t> fork_exec(const ExecPlan& plan) {
  PipeFds report;
  if (auto opened = open_pipe(report); !opened) return opened.take_error();
  // No signal is handled on this thread while the child is a copy of it; the child sets its own mask.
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
  if (n != static_cast<ssize_t>(sizeof child_errno)) return pid;  // every exec closed the pipe
  // A keeper whose leader failed to start ends by itself at once.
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

// The keeper's executable: lib/tulvik/tulvik-keeper beside the folder of this program's executable when
// it is there (an installed program), else the build tree's.
const std::filesystem::path& keeper_path() {
  static const std::filesystem::path path = [] {
    std::error_code error;
    if (g_started_program) {
      std::filesystem::path installed =
          g_started_program->executable.parent_path().parent_path() / "lib" / "tulvik" / "tulvik-keeper";
      if (std::filesystem::exists(installed, error)) return installed;
    }
    return std::filesystem::path(TULVIK_BUILD_KEEPER);
  }();
  return path;
}

}  // namespace

// ---- PipeReader ----

Result<bool> PipeReader::fill() {
  auto more = read_chunk(static_cast<int>(pipe_.native()), buffer_);
  if (more && !*more) eof_ = true;
  return more;
}

// ---- Child ----

// One process that this code started and must reap: the keeper of a child, or a program on its own.
// Held by its `Child` and, until the process is reaped, by the list of running processes, so that the
// socket to a keeper stays open as long as the keeper runs: its end tells the keeper that this program
// has gone.
struct Child::State {
  State(pid_t leader_id, pid_t process_id, int process_fd, int keeper_socket)
      : leader(leader_id), process(process_id), pidfd(process_fd), socket(keeper_socket) {}
  ~State() {
    ::close(pidfd);
    if (socket >= 0) ::close(socket);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const pid_t leader;   // the child's id: the keeper's leader, or the program on its own
  const pid_t process;  // this program's direct child: the keeper, or the program on its own
  const int pidfd;      // of `process`: readable once it has ended
  const int socket;     // to the keeper; -1 for a program on its own
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;  // one thread reads the status from the keeper; the others wait on `changed`
  bool reaped = false;   // the leader's end is known
  std::optional<int32_t> code;
  std::string wait_error;  // set when reading the status failed; the child then counts as reaped

  // Every process of this list that has not been reaped, the child starter and the reaper's wakeup.
  struct Running {
    std::mutex mutex;
    std::vector<std::shared_ptr<State>> processes;
    bool ending = false;              // end_this_program has taken the list: no child starts any more
    ChildStarter* starter = nullptr;  // made at the first start of a kept child
    int wakeup = -1;                  // an eventfd that tells the reaper of a new process; -1 until then
  };
  // Never destroyed: detached tasks may still use a child while the process ends. A copy of this
  // process that fork alone made (a test's death test) has none of these processes and no thread of
  // this code: it gets a list of its own, and the copy of the old one, perhaps locked, stays unused.
  static Running* running;
  static Running* first_running() {
    ::pthread_atfork(nullptr, nullptr, [] { running = new Running; });
    return new Running;
  }

  // Lists a started process for the reaper, which it starts with the first. The caller holds
  // running->mutex.
  static void add(std::shared_ptr<State> state) {
    if (running->wakeup < 0) {
      running->wakeup = ::eventfd(0, EFD_CLOEXEC);
      std::thread(reap_forever).detach();
    }
    running->processes.push_back(std::move(state));
    const uint64_t one = 1;
    (void)!::write(running->wakeup, &one, sizeof one);
  }

  // The reaper: one thread that lives as long as the process, because a keeper or a program on its
  // own may end at any time until then and must not stay a zombie. It waits on the pidfds of the listed
  // processes and reaps each, by its id, once it has ended; it never waits for any other process.
  [[noreturn]] static void reap_forever() {
    name_this_thread("child-reaper");
    uint64_t added = 0;
    for (;;) {
      std::vector<std::shared_ptr<State>> watched;
      std::vector<pollfd> fds;
      {
        std::lock_guard lock(running->mutex);
        watched = running->processes;
        fds.push_back({running->wakeup, POLLIN, 0});
      }
      for (const auto& state : watched) fds.push_back({state->pidfd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
      if (fds[0].revents != 0) (void)!::read(fds[0].fd, &added, sizeof added);
      for (size_t i = 0; i < watched.size(); ++i) {
        if (fds[i + 1].revents == 0) continue;
        while (::waitpid(watched[i]->process, nullptr, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(running->mutex);
        std::erase(running->processes, watched[i]);
      }
    }
  }

  // Asks the keeper to stop the tree with `grace`; a keeper that has ended reads nothing.
  void request_stop(std::chrono::milliseconds grace) const {
    const keeper::Grace request = grace.count();
    (void)::send(socket, &request, sizeof request, MSG_NOSIGNAL);
  }

  // Blocks until `process` has ended, or until `deadline`.
  void wait_for_end(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const {
    for (;;) {
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
      }
      pollfd end{pidfd, POLLIN, 0};
      int rc = ::poll(&end, 1, timeout);
      if (rc >= 0 || errno != EINTR) return;
    }
  }

  Result<std::optional<int32_t>> wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return reaped || !waiting; });
    if (!reaped) {
      waiting = true;
      lock.unlock();
      keeper::Message status = 0;
      ssize_t n;
      do {
        n = ::recv(socket, &status, sizeof status, MSG_WAITALL);
      } while (n < 0 && errno == EINTR);
      int read_errno = errno;
      lock.lock();
      waiting = false;
      reaped = true;
      // The stream's end without a status: the keeper was ended from outside, and its leader with it.
      if (n == static_cast<ssize_t>(sizeof status)) code = exit_code_of(status);
      if (n < 0) wait_error = os_error_text(read_errno);
      changed.notify_all();
    }
    if (!wait_error.empty()) return fail(wait_error);
    return code;
  }
};

Child::State::Running* Child::State::running = Child::State::first_running();

namespace {

// The keeper's argv: the keeper, the default stop grace, the file to run and the child's argv.
std::vector<std::string> keeper_arguments(const std::filesystem::path& file, std::vector<std::string> argv) {
  std::vector<std::string> arguments = {keeper_path().string(), std::to_string(Timing().child_stop_grace.count()),
                                        file.string()};
  arguments.insert(arguments.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return arguments;
}

// Reads the leader's id that the keeper sends first.
Result<pid_t> read_leader(int socket) {
  keeper::Message leader = 0;
  ssize_t n;
  do {
    n = ::recv(socket, &leader, sizeof leader, MSG_WAITALL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return os_failure(errno);
  if (n != static_cast<ssize_t>(sizeof leader)) return os_failure(ECHILD);
  return static_cast<pid_t>(leader);
}

}  // namespace

Child::Child(ProcessId id, bool kill_on_drop, std::shared_ptr<State> state)
    : id_(id), kill_on_drop_(kill_on_drop), state_(std::move(state)) {}

// A program on its own runs in a session of its own and is started from the calling thread; any other
// child gets a keeper, started from the child starter.
Result<std::unique_ptr<Child>> Child::launch(const Command& command, bool on_its_own) {
  ExecPlan plan;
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
  // A bare name is looked up in the folders of this process's PATH, as posix_spawnp does.
  std::filesystem::path file = command.program;
  if (argv_texts.front().find('/') == std::string::npos) {
    std::optional<std::filesystem::path> found = find_executable(argv_texts.front());
    if (!found) return os_failure(ENOENT);
    file = std::move(*found);
  }
  PipeFds keeper_socket;  // `read`: this program's end, `write`: the keeper's
  if (!on_its_own) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) return os_failure(errno);
    keeper_socket.read = ends[0];
    keeper_socket.write = ends[1];
    plan.keeper_socket = keeper_socket.write;
    plan.parent = ::getpid();
    argv_texts = keeper_arguments(file, std::move(argv_texts));
    file = keeper_path();
  }
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<std::string> env_texts = child_environment(command.env);
  std::vector<char*> envp = pointers_to(env_texts);
  plan.path = file.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  if (command.cwd) plan.cwd = command.cwd->c_str();

  Result<pid_t> leader = os_failure(ECANCELED);
  std::shared_ptr<State> state;
  State::Running& running = *State::running;
  auto fork_and_list = [&] {
    std::lock_guard lock(running.mutex);
    if (running.ending && !on_its_own) return;
    Result<pid_t> pid = fork_exec(plan);
    if (!pid) {
      leader = pid.take_error();
      return;
    }
    close_fd(keeper_socket.write);
    leader = on_its_own ? *pid : read_leader(keeper_socket.read);
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));  // a child not reaped: still ours
    if (leader && pidfd < 0) leader = os_failure(errno);
    if (!leader) {
      // The socket's end makes a keeper stop what it started and end.
      close_fd(keeper_socket.read);
      if (pidfd >= 0) ::close(pidfd);
      while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    state = std::make_shared<State>(*leader, *pid, pidfd, std::exchange(keeper_socket.read, -1));
    State::add(state);
  };
  if (on_its_own) {
    fork_and_list();
  } else {
    ChildStarter* starter;
    {
      std::lock_guard lock(running.mutex);
      if (running.starter == nullptr) running.starter = new ChildStarter;
      starter = running.starter;
    }
    starter->run(fork_and_list);
  }
  if (!leader) return leader.take_error();

  std::unique_ptr<Child> child(new Child(ProcessId(static_cast<uint32_t>(*leader)),
                                         command.kill_on_drop && !on_its_own, std::move(state)));
  if (out.read >= 0) child->stdout_.emplace(PipeReader(SystemHandle(std::exchange(out.read, -1))));
  if (err.read >= 0) child->stderr_.emplace(PipeReader(SystemHandle(std::exchange(err.read, -1))));
  // The child's ends (and the write end of a closed standard input) close with `in`, `out` and `err`.
  return child;
}

void Child::stop_every_child(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<State>> keepers;
  {
    std::lock_guard lock(State::running->mutex);
    State::running->ending = true;
    std::copy_if(State::running->processes.begin(), State::running->processes.end(), std::back_inserter(keepers),
                 [](const std::shared_ptr<State>& process) { return process->socket >= 0; });
  }
  for (const auto& keeper : keepers) keeper->request_stop(grace);
  const auto deadline = std::chrono::steady_clock::now() + grace + kEndMargin;
  for (const auto& keeper : keepers) keeper->wait_for_end(deadline);
}

Child::~Child() {
  if (kill_on_drop_ && !reaped()) state_->request_stop(std::chrono::milliseconds(0));
}

Result<void> Child::kill(std::chrono::milliseconds grace) {
  if (reaped()) return fail("can't kill an exited process");
  state_->request_stop(grace);
  state_->wait_for_end();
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
