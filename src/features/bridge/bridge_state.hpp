// The bridge's shared state as the tasks of one run of the bridge see it.
//
// A run is the life of the bridge from a `bridge_start` that found it stopped until the `bridge_stop`
// that takes its configuration out. Its tasks (the presence heartbeat loop and the Realtime supervisor
// with its connections) carry the run's stop token, `BridgeState::run`, and count the run as current
// while a configuration is present and the token has not been stopped. Each call takes the lock only
// to copy or assign.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "state/app_state.hpp"

namespace tulvik {

// A copy of the configuration while `run` is current.
std::optional<BridgeConfig> current_bridge_config(SharedBridgeState& state, const std::stop_token& run);

// Whether `run` is current.
bool bridge_run_is_current(SharedBridgeState& state, const std::stop_token& run);

// While the run is current: stores `text` in `last_error`. Answers whether the run was current.
bool record_bridge_error(SharedBridgeState& state, const std::stop_token& run, std::string text);

// While the run is current: sets `last_heartbeat_at` to now and clears `last_error`.
void record_bridge_heartbeat(SharedBridgeState& state, const std::stop_token& run);

// While the run is current: puts `token` into the configuration and answers a copy of it. Otherwise
// stores nothing and answers none.
std::optional<BridgeConfig> set_bridge_access_token(SharedBridgeState& state, const std::stop_token& run,
                                                    std::string token);

}  // namespace tulvik
