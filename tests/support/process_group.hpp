// A process group seen from outside, as `ps` lists it (POSIX).
#pragma once

#include <sys/types.h>

#include <vector>

namespace tulvik::testing {

// The ids of the processes in the process group `group` that have not ended (a zombie has ended).
std::vector<pid_t> live_group_members(pid_t group);

}  // namespace tulvik::testing
