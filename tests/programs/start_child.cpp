// A program for the process tests: `start_child MODE PROGRAM ARGS...` starts PROGRAM with ARGS as its
// child, copies the first line of the child's standard output to its own, and then by MODE either ends
// ("end", through end_this_program, with code 0), waits until it is ended ("wait"), or starts PROGRAM
// as a program on its own instead, prints its id and ends as "end" does ("detach").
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
  Command command{.program = argv[2],
                  .args = std::vector<std::string>(argv + 3, argv + argc),
                  .stdout_mode = OutputMode::Pipe,
                  .stderr_mode = OutputMode::Null};
  if (mode == "detach") {
    command.stdout_mode = OutputMode::Null;
    auto id = start_detached(command);
    if (!id) return 1;
    std::printf("%u\n", id->value());
    std::fflush(stdout);
    end_this_program(0, tulvik::Timing().child_stop_grace);
  }
  auto child = Child::start(command);
  if (!child) return 1;
  auto line = (*child)->take_stdout()->read_line();
  if (!line || !*line) return 1;
  std::printf("%s\n", (*line)->c_str());
  std::fflush(stdout);
  if (mode == "end") end_this_program(0, tulvik::Timing().child_stop_grace);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
