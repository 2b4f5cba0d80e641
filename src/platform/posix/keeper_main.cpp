// tulvik-keeper: the process between the program and the tree of one child (see keeper_protocol.hpp).
//
// It is the child subreaper of that tree alone: it starts the leader, reaps every process that becomes
// its child, passes the leader's wait status to the program as soon as the leader ends, and stops the
// whole tree (SIGTERM, the grace, SIGKILL, repeated until nothing is left) when the leader has ended,
// when the program asks, when the program's end of the socket closes and on a stop signal (SIGTERM,
// SIGINT, SIGHUP, which is also its parent-death signal). It ends once it has no child left after the
// leader's end. Single-threaded; signals are read through a signalfd.
//
// The tree is every process whose chain of parents reaches the keeper, and the leader's process group.
// Each process is signalled through a pidfd opened for it and checked again after the open, so that a
// process id that has passed to an unrelated process is never hit.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "keeper_protocol.hpp"

extern char** environ;

namespace {

using namespace tulvik::platform::keeper;
using Clock = std::chrono::steady_clock;

// How often the tree is looked at again while it is being stopped.
constexpr std::chrono::milliseconds kStopScan{10};

// A process as /proc/<pid>/stat shows it.
struct Process {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  unsigned long long start = 0;  // start time since boot: tells a process from a later one with its id
  bool ended = false;            // a zombie
};

// Reads through system calls that report failures as values: a process may end at any moment of the
// scan, and the keeper must not end with it.
std::optional<Process> read_process(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // "pid (name) state ppid pgrp session ... starttime (field 22)": the name may hold blanks and
  // parentheses, so the fields are read after the last ")".
  const char* after_name = std::strrchr(text, ')');
  Process process{.pid = pid};
  char state = 0;
  if (after_name == nullptr ||
      std::sscanf(after_name + 1, " %c %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                  &state, &process.parent, &process.group, &process.start) != 4) {
    return std::nullopt;
  }
  process.ended = state == 'Z' || state == 'X';
  return process;
}

std::vector<Process> list_processes() {
  std::vector<Process> processes;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return processes;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    if (auto process = read_process(static_cast<pid_t>(pid))) processes.push_back(*process);
  }
  ::closedir(proc);
  return processes;
}

class Keeper {
 public:
  Keeper(pid_t leader, int signals, std::chrono::milliseconds default_grace)
      : leader_(leader), signals_(signals), default_grace_(default_grace) {}

  [[noreturn]] void run() {
    send_message(leader_);
    for (;;) {
      reap();
      if (stop_signal_ != 0) stop_step();
      std::vector<pollfd> fds{{signals_, POLLIN, 0}};
      if (socket_open_) fds.push_back({kSocketFd, POLLIN, 0});
      int timeout = stop_signal_ != 0 ? static_cast<int>(kStopScan.count()) : -1;
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) std::_Exit(1);
      if (fds[0].revents != 0) read_signals();
      if (fds.size() > 1 && fds[1].revents != 0) read_request();
    }
  }

 private:
  // Reaps every child that has ended; ends the keeper once none is left after the leader's end.
  void reap() {
    for (;;) {
      int status = 0;
      pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid > 0) {
        if (pid == leader_) leader_ended(status);
        continue;
      }
      if (pid < 0 && errno == EINTR) continue;
      if (pid < 0 && errno == ECHILD && leader_done_) std::_Exit(0);
      return;
    }
  }

  // The program learns the status at once; what the leader left is stopped now.
  void leader_ended(int status) {
    leader_done_ = true;
    send_message(status);
    begin_stop(default_grace_);
  }

  void send_message(Message message) {
    if (!socket_open_) return;
    (void)::send(kSocketFd, &message, sizeof message, MSG_NOSIGNAL);
  }

  void read_signals() {
    signalfd_siginfo info;
    while (::read(signals_, &info, sizeof info) == sizeof info) {
      if (info.ssi_signo != SIGCHLD) begin_stop(default_grace_);
    }
  }

  void read_request() {
    Grace grace = 0;
    ssize_t n = ::recv(kSocketFd, &grace, sizeof grace, MSG_WAITALL);
    if (n == static_cast<ssize_t>(sizeof grace)) {
      begin_stop(std::chrono::milliseconds(grace < 0 ? 0 : grace));
      return;
    }
    if (n < 0 && errno == EINTR) return;
    // The program has ended or died.
    socket_open_ = false;
    ::close(kSocketFd);
    begin_stop(default_grace_);
  }

  // Starts a stop, or brings the SIGKILL of one under way forward to `grace` from now.
  void begin_stop(std::chrono::milliseconds grace) {
    const Clock::time_point kill_at = Clock::now() + grace;
    if (stop_signal_ == SIGKILL) return;
    if (stop_signal_ == 0 || kill_at < kill_at_) kill_at_ = kill_at;
    stop_signal_ = SIGTERM;
  }

  // Gives every process of the tree that has not had it yet the signal of the phase; after the grace,
  // the phase is SIGKILL.
  void stop_step() {
    if (stop_signal_ == SIGTERM && Clock::now() >= kill_at_) {
      stop_signal_ = SIGKILL;
      signalled_.clear();
    }
    std::vector<Process> processes = list_processes();
    std::unordered_set<pid_t> tree = tree_of(processes);
    for (const Process& process : processes) {
      if (process.pid == ::getpid() || process.ended || !tree.count(process.pid)) continue;
      if (signalled_.count({process.pid, process.start})) continue;
      if (signal_if_still_in(tree, process)) signalled_.insert({process.pid, process.start});
    }
  }

  std::unordered_set<pid_t> tree_of(const std::vector<Process>& processes) const {
    std::unordered_set<pid_t> tree{::getpid()};
    for (bool grown = true; grown;) {
      grown = false;
      for (const Process& process : processes) {
        if (tree.count(process.pid) || !(tree.count(process.parent) || process.group == leader_)) continue;
        tree.insert(process.pid);
        grown = true;
      }
    }
    return tree;
  }

  bool signal_if_still_in(const std::unordered_set<pid_t>& tree, const Process& seen) const {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, seen.pid, 0));
    if (pidfd < 0) return false;
    // The pidfd names the process that had the id at the open: it is the one seen if it still has the
    // start time seen, and it is still in the tree if its parent or its group is.
    std::optional<Process> now = read_process(seen.pid);
    bool same = now && now->start == seen.start && !now->ended && (tree.count(now->parent) || now->group == leader_);
    bool sent = same && ::syscall(SYS_pidfd_send_signal, pidfd, stop_signal_, nullptr, 0) == 0;
    ::close(pidfd);
    return sent;
  }

  const pid_t leader_;
  const int signals_;
  const std::chrono::milliseconds default_grace_;
  bool socket_open_ = true;
  bool leader_done_ = false;
  int stop_signal_ = 0;  // the phase of a stop under way: SIGTERM until kill_at_, then SIGKILL
  Clock::time_point kill_at_;
  std::set<std::pair<pid_t, unsigned long long>> signalled_;  // in this phase
};

[[noreturn]] void report_failure(int error) {
  (void)!::write(kReportFd, &error, sizeof error);
  std::_Exit(127);
}

// The leader, between the keeper's fork and the exec: in a process group of its own, ended by the
// system when the keeper ends, with none of the keeper's descriptors and no signal blocked.
[[noreturn]] void exec_leader(pid_t keeper, const char* path, char** argv) {
  bool ready = ::setpgid(0, 0) == 0 && ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
  if (ready && ::getppid() != keeper) std::_Exit(127);
  ready = ready && ::fcntl(kSocketFd, F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC) == 0;
  if (ready) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, environ);
  }
  report_failure(errno);
}

// The keeper lets go of the leader's standard streams, so that their readers see the end once the
// tree has let go of them.
void release_standard_streams() {
  int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_device < 0) return;
  for (int fd = 0; fd < 3; ++fd) ::dup2(null_device, fd);
  ::close(null_device);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) report_failure(EINVAL);
  const std::chrono::milliseconds grace(std::strtoll(argv[1], nullptr, 10));
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) report_failure(errno);
  // The program starts the keeper with these signals blocked already, so none is lost before this.
  sigset_t handled;
  sigemptyset(&handled);
  for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, kProgramGoneSignal}) sigaddset(&handled, signal);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) report_failure(errno);
  const pid_t keeper = ::getpid();
  pid_t leader = ::fork();
  if (leader < 0) report_failure(errno);
  if (leader == 0) exec_leader(keeper, argv[2], argv + 3);
  (void)::setpgid(leader, leader);  // also done by the leader; whichever comes first
  ::close(kReportFd);
  release_standard_streams();
  Keeper(leader, signals, grace).run();
}
