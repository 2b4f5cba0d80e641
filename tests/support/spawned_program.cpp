/*
 * Spawns a program with one output stream on a pipe, then lets the test read that stream by lines
 * and watch the program's end in separate steps. Waiting leaves the ended program unreaped, so its
 * process id stays valid until reap or the destructor collects it.
 */
#include "support/spawned_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tulvik::testing {

SpawnedProgram::SpawnedProgram(const std::vector<std::string>& argv,
                               const std::vector<std::pair<std::string, std::string>>& env, int piped) {
  std::vector<std::string> texts;
  for (char** entry = environ; *entry != nullptr; ++entry) texts.emplace_back(*entry);
  for (const auto& [name, value] : env) texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once `texts` is complete, because a growing vector moves its strings
  // and would leave earlier pointers dangling.
  for (std::string& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  int ends[2];
  // Close-on-exec keeps both original ends out of the program; the copy that dup2 makes on the
  // chosen stream lacks the flag and stays open there.
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int stream : {0, 1, 2}) {
    if (stream == piped) {
      posix_spawn_file_actions_adddup2(&actions, ends[1], stream);
    } else {
      posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_RDWR, 0);
    }
  }
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  // The parent's write end is closed by now, so reading can reach the end of the stream once no
  // process holds the other copies.
  pipe_ = ends[0];
}

SpawnedProgram::~SpawnedProgram() {
  // After a reap the system may give the id to another process, so it must not be signalled again.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    reap();
  }
  if (pipe_ >= 0) ::close(pipe_);
}

// Bytes read past the newline stay in buffer_ for the next call. A last line without a newline is
// not returned.
std::optional<std::string> SpawnedProgram::read_line() {
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    char chunk[4096];
    ssize_t n = ::read(pipe_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void SpawnedProgram::wait_for_end() const {
  siginfo_t info{};
  // WNOWAIT leaves the ended program as a zombie, so that reap can still fetch its status.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

std::optional<int> SpawnedProgram::reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

}  // namespace tulvik::testing
