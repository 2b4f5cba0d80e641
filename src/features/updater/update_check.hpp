// Update checks: one check runs the updater service (features/updater/updater.hpp) and reports every
// step through the update status, the events "tulvik:update-none" and "tulvik:update-downloading", and
// "[updater]" log lines. Checks may overlap; the last status written stays.
#pragma once

namespace tulvik {

class Host;
struct AppState;

// Runs one check on the calling thread: status checking, then up to date, downloading (with the
// download's progress while its size is known) or an error ("updater init: …", "check: …",
// "install: …"). "tulvik:update-none" is emitted only with `notify_up_to_date`. A successful install
// ends the process inside this call.
void run_update_check(Host& host, AppState& state, bool notify_up_to_date);

// Starts a task that waits the settings' `update_check_delay` and then runs a check without
// "tulvik:update-none". Used by setup and by the tray's check entry.
void check_update_later(Host& host, AppState& state);

}  // namespace tulvik
