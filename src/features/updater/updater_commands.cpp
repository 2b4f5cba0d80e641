/*
 * Answers the page's updater commands from the stored status, a newly started check task or the
 * host's restart. The check task holds host and state by reference, so both must outlive it.
 */
#include "features/updater/updater_commands.hpp"

#include "host/host.hpp"
#include "state/app_state.hpp"
#include "platform/runtime.hpp"
#include "features/updater/update_check.hpp"
#include "features/updater/update_status.hpp"

namespace tulvik {

Result<Answer> updater_status(Host&, AppState& state, const CommandArgs&) {
  return update_status_json(state.update_status->get());
}

Result<Answer> updater_check_now(Host& host, AppState& state, const CommandArgs&) {
  run_task("update-check", [&host, &state] { run_update_check(host, state, true); });
  return Answer();
}

Result<Answer> updater_relaunch(Host& host, AppState&, const CommandArgs&) { return host.restart(); }

}  // namespace tulvik
