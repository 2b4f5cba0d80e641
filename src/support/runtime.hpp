// The task runtime. A task is a named function that runs on a thread of its own, detached: nobody
// joins it or waits for it. Tasks that must be stoppable take a std::stop_token and wait only through
// `sleep_for`, which a stop request interrupts.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <stop_token>
#include <string>

namespace tulvik {

// Starts `fn` on a new detached thread named `name` (shown by debuggers, at most 15 bytes used).
void spawn(std::string name, std::function<void()> fn);

// How many tasks were started under each name since the process began, by the full name given to
// `spawn`; a name never used is absent. The count of a name is raised before `spawn` returns.
std::map<std::string, size_t, std::less<>> started_tasks();

// Sleeps for `duration`. Returns false, early, when a stop is requested on `token`.
bool sleep_for(std::chrono::nanoseconds duration, std::stop_token token = {});

}  // namespace tulvik
