// A program for the process tests: `start_child MODE PROGRAM ARGS...` starts PROGRAM with ARGS as its
// child, copies the first line of the child's standard output to its own, and then by MODE either ends
// ("end", through end_this_program, with code 0), waits until it is ended ("wait"), or, having made
// itself the reaper of orphans before the start, waits for the child's end and then ends as "end" does
// ("adopt-end").
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/timing.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  using namespace tulvik::platform;
  const std::string mode = argv[1];
  if (mode == "adopt-end") adopt_orphans();
  auto child = Child::start(Command{.program = argv[2],
                                    .args = std::vector<std::string>(argv + 3, argv + argc),
                                    .stdout_mode = OutputMode::Pipe,
                                    .stderr_mode = OutputMode::Null});
  if (!child) return 1;
  auto line = (*child)->take_stdout()->read_line();
  if (!line || !*line) return 1;
  std::printf("%s\n", (*line)->c_str());
  std::fflush(stdout);
  if (mode == "adopt-end" && !(*child)->wait()) return 1;
  if (mode == "end" || mode == "adopt-end") end_this_program(0, tulvik::Timing().child_stop_grace);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
