/*
 * Command handlers that report the update state, start a check, or restart the program through the
 * host.
 */
#include "updater/updater_commands.hpp"

#include "host/host.hpp"
#include "state/app_state.hpp"
#include "support/runtime.hpp"
#include "updater/update_check.hpp"
#include "updater/update_status.hpp"

namespace tulvik {

Result<Answer> updater_status(Host& host, const CommandArgs&) {
  return update_status_json(host.state().update_status->get());
}

Result<Answer> updater_check_now(Host& host, const CommandArgs&) {
  // Runs detached, so the answer does not wait for the check, and `host` must outlive it.
  spawn("update-check", [&host] { run_update_check(host, true); });
  return Answer();
}

Result<Answer> updater_relaunch(Host& host, const CommandArgs&) { return host.restart(); }

}  // namespace tulvik
