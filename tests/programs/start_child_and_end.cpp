// A program for the Windows process tests: starts the program given as its one argument with the one
// argument "--sleep", writes the child's process id to standard output as a line, and ends without
// waiting for it.
#include <cstdio>

#include "platform/process.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  using namespace tulvik::platform;
  // The child keeps none of this program's streams: the test reads this program's output to its end.
  auto child = Child::start(Command{.program = argv[1],
                                    .args = {"--sleep"},
                                    .stdout_mode = OutputMode::Null,
                                    .stderr_mode = OutputMode::Null});
  if (!child) return 1;
  std::printf("%u\n", static_cast<unsigned>((*child)->id().value()));
  std::fflush(stdout);
  // The handle goes with the process; what ends the child is the end of this program.
  (*child).release();
  return 0;
}
