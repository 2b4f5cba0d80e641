// A program started with posix_spawn rather than as a platform::Child, for tests of what a program does
// at its own end: a Child's keeper would stop the program's whole tree once the program ends (POSIX).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tulvik::testing {

class SpawnedProgram {
 public:
  // Starts argv[0] (a path, or a name looked up on PATH) with `argv` and with `env` set over this
  // process's environment. Its standard stream `piped` (1 or 2) is a pipe read through `read_line`; the
  // other one and standard input are the null device. `pid()` is -1 when the start failed.
  SpawnedProgram(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                 int piped);
  ~SpawnedProgram();  // kills a program that still runs, and reaps it
  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of the piped stream without its "\n"; none at its end.
  std::optional<std::string> read_line();
  // Blocks until the program has ended, without reaping it.
  void wait_for_end() const;
  // Reaps the program, which has ended; answers its exit code, none for a signal.
  std::optional<int> reap();

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
  bool reaped_ = false;
  std::string buffer_;
};

}  // namespace tulvik::testing
