// What starting a child means on every system; each system's implementation supplies `Child::launch`.
#include "platform/process.hpp"

namespace tulvik::platform {

Result<std::unique_ptr<Child>> Child::start(const Command& command) { return launch(command, false); }

Result<ProcessId> start_detached(const Command& command) {
  auto child = Child::launch(command, true);
  if (!child) return child.take_error();
  return (*child)->id();  // dropping the handle leaves the program running on its own
}

}  // namespace tulvik::platform
