// A process group seen from outside, as `ps` lists it (POSIX).
#pragma once

#include <sys/types.h>

#include <vector>

namespace tulvik::testing {

// The ids of the processes in the process group `group` that have not ended (a zombie has ended).
std::vector<pid_t> live_group_members(pid_t group);

// Whether the process `id` exists and has not ended.
bool process_alive(pid_t id);

}  // namespace tulvik::testing
