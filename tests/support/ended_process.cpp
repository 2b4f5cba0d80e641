#include "support/ended_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace tulvik::testing {

pid_t ended_process_id() {
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) _exit(0);
  int status = 0;
  if (waitpid(child, &status, 0) != child) throw std::runtime_error("waitpid failed");
  return child;
}

}  // namespace tulvik::testing
