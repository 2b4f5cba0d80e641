#include "support/process_group.hpp"

#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/process.hpp"
#include "support/file_helpers.hpp"

namespace tulvik::testing {

std::vector<pid_t> live_group_members(pid_t group) {
  platform::Command ps{.program = "ps", .args = {"-e", "-o", "pgid=,pid=,stat="},
                       .stdout_mode = platform::OutputMode::Pipe};
  auto child = platform::Child::start(ps);
  if (!child) throw std::runtime_error("ps: " + child.error());
  auto output = (*child)->wait_with_output();
  if (!output || output->code != 0) throw std::runtime_error("ps failed");
  std::vector<pid_t> members;
  std::istringstream lines(output->stdout_bytes);
  pid_t pgid = 0;
  pid_t pid = 0;
  std::string state;
  while (lines >> pgid >> pid >> state) {
    if (pgid == group && state[0] != 'Z') members.push_back(pid);
  }
  return members;
}

bool process_alive(pid_t id) {
  // read_text, whose stream takes a failed read (a process reaped after the open) as an end, where an
  // istreambuf_iterator would throw.
  std::string stat = read_text("/proc/" + std::to_string(id) + "/stat");
  // "pid (name) state ...": the state follows the last ")".
  size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
  char state = stat[name_end + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace tulvik::testing
