// The bridge's shared state as the tasks of one run of the bridge see it.
//
// A run is the life of the bridge from a `bridge_start` that found it stopped until the configuration
// is gone. Its tasks (the presence heartbeat loop and the Realtime supervisor with its connections)
// carry the run's number, `BridgeState::generation`, and count the bridge as stopped when no
// configuration is present or when a later start has begun a new run. Each call takes the lock only to
// copy or assign.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "state/app_state.hpp"

namespace tulvik {

// A copy of the configuration while run `generation` is current.
std::optional<BridgeConfig> current_bridge_config(SharedBridgeState& state, uint64_t generation);

// Whether run `generation` is current.
bool bridge_run_is_current(SharedBridgeState& state, uint64_t generation);

// While the run is current: stores `text` in `last_error`. Answers whether the run was current.
bool record_bridge_error(SharedBridgeState& state, uint64_t generation, std::string text);

// While the run is current: sets `last_heartbeat_at` to now and clears `last_error`.
void record_bridge_heartbeat(SharedBridgeState& state, uint64_t generation);

// While the run is current: puts `token` into the configuration and answers a copy of it. Otherwise
// stores nothing and answers none.
std::optional<BridgeConfig> set_bridge_access_token(SharedBridgeState& state, uint64_t generation,
                                                    std::string token);

}  // namespace tulvik
