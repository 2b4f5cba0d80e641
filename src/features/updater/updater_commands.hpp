// The page's updater commands.
#pragma once

#include <nlohmann/json.hpp>

#include "host/command_args.hpp"
#include "support/result.hpp"

namespace tulvik {

class Host;
struct AppState;

// Command task: the current update status as JSON ({"kind":"idle"} before any check).
Result<Answer> updater_status(Host& host, AppState& state, const CommandArgs& args);

// Command task: starts a check that also emits "tulvik:update-none", and answers null at once.
Result<Answer> updater_check_now(Host& host, AppState& state, const CommandArgs& args);

// Quick command: has the host restart the program at once, without exit events; answers only when the
// new instance could not be started, with the host's error.
Result<Answer> updater_relaunch(Host& host, AppState& state, const CommandArgs& args);

}  // namespace tulvik
