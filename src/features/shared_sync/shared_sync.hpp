// The shared-project sync as the page and the setup step reach it: the command that runs one pull
// cycle (shared_sync_pull.hpp) and the background task that pulls in a loop and, after its
// first cycle, watches the shared root and pushes local edits (shared_sync_push.hpp).
#pragma once

#include <memory>
#include <stop_token>

#include "host/command_args.hpp"
#include "support/result.hpp"
#include "support/timing.hpp"

namespace tulvik {

class Host;
class PendingChanges;
struct AppState;

// Command task: one pull cycle now, which leaves the files whose changes the running watcher waits to
// push as they are. Answers the number of files written, or the cycle's error text.
Result<Answer> shared_sync_trigger(Host& host, AppState& state, const CommandArgs& args);

// Starts the watcher on the shared root with its own PendingChanges and, once it watches, the push
// task with the quiet time `quiet`, which holds the watcher; logs "[shared-sync] fs watcher started".
// Both then run until a stop is requested on `stop`. Answers the PendingChanges, or none, without a line
// and with nothing left running, when the shared root, the watcher or the start of watching fails.
std::shared_ptr<PendingChanges> start_shared_watcher(Host& host, Millis quiet, std::stop_token stop);

// Background task for the setup step: waits `timing.shared_sync_first`, then, until a stop is requested
// on `stop`, runs a pull cycle, logs "[shared-sync] cycle ok: {n} files downloaded" (n above 0) or
// "[shared-sync] cycle failed: {error}" (silent without a session), tries to start the watcher (with
// `timing.shared_push_quiet`) while none runs, and waits `timing.shared_sync_interval`. The cycles after
// the watcher started leave the files whose changes wait to be pushed as they are. A stop ends a
// wait at once; a cycle under way runs to its end first. The watcher and the push task it started end
// with the same stop. `timing` is the caller's copy of the host's, taken before the task starts, so
// that the task reads the host only after a wait that no stop ended.
void shared_sync_task(Host& host, const Timing& timing, std::stop_token stop);

}  // namespace tulvik
