// What starting a child means on every system, and this program's end; each system's implementation
// supplies `Child::launch` and `Child::stop_every_child`.
#include "platform/process.hpp"

#include <cstdio>
#include <cstdlib>

namespace tulvik::platform {

Result<std::unique_ptr<Child>> Child::start(const Command& command) { return launch(command, false); }

Result<ProcessId> start_detached(const Command& command) {
  auto child = Child::launch(command, true);
  if (!child) return child.take_error();
  return (*child)->id();  // dropping the handle leaves the program running on its own
}

void end_this_program(int status, std::chrono::milliseconds grace) {
  Child::stop_every_child(grace);
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tulvik::platform
