// Runs a program that ends with the process that started it: asks the system to send it SIGTERM when
// that process ends, however it ends (a kill from outside included), then becomes the program. The
// page-call benchmark starts the host and the bare window through it, so that a benchmark ended by
// Ctrl-C or a time-out leaves neither of them running. SIGTERM lets the host take its own exit steps.
//
//   tulvik_end_with_parent PARENT_PID PROGRAM [ARGUMENT...]
//
// PARENT_PID is the id of the starting process, which must still be this one's parent once the signal
// has been asked for: otherwise it ended before, and the program is not started. PROGRAM is looked up
// in PATH when it has no folder part.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PARENT_PID PROGRAM [ARGUMENT...]\n", argv[0]);
    return 2;
  }
  const pid_t parent = static_cast<pid_t>(std::atol(argv[1]));
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    std::perror("prctl");
    return 1;
  }
  if (::getppid() != parent) return 1;
  ::execvp(argv[2], argv + 2);
  std::perror(argv[2]);
  return 127;
}
