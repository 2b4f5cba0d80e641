// The task runtime. A task is a named function that runs detached: nobody joins it or waits for it.
// Long-lived tasks get a thread of their own (`spawn`); short ones run on reused worker threads
// (`run_task`). Tasks that must be stoppable take a std::stop_token and wait only through `sleep_for`,
// which a stop request interrupts.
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

// Runs `fn` on a worker thread of the runtime's pool, named `name` while it runs. A worker that is
// free takes it at once; when none is free a new worker starts, so a task that blocks (on a child
// process, on a long request) holds back no other. Once warm the pool starts no threads: a worker
// that finishes a task watches for the next one for a moment, then waits for it, and ends only after a
// minute without one. At most kMaxWorkers run at once; beyond that tasks wait their turn in arrival
// order.
void run_task(std::string name, std::function<void()> fn);
inline constexpr size_t kMaxWorkers = 64;

// How many workers of the pool are waiting for a task.
size_t idle_workers();

// How many tasks were started under each name since the process began, by the full name given to
// `spawn` or `run_task`; a name never used is absent. The count of a name is raised before the call
// returns.
std::map<std::string, size_t, std::less<>> started_tasks();

// How many threads `spawn` and `run_task` have started since the process began.
size_t started_threads();

// Sleeps for `duration`. Returns false, early, when a stop is requested on `token`.
bool sleep_for(std::chrono::nanoseconds duration, std::stop_token token = {});

}  // namespace tulvik
