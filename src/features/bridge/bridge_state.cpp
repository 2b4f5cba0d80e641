/*
 * Lets the tasks of a bridge run read or change the shared state only while that run is current.
 * Each function takes the state's lock, tests the run and then copies or assigns before letting
 * go, so no other holder of the lock can replace the configuration between test and use. Readers
 * share the lock; writers hold it alone.
 */
#include "features/bridge/bridge_state.hpp"

#include <mutex>
#include <shared_mutex>

namespace tulvik {

namespace {

// The caller must hold `state.lock`. A configuration alone is not enough: it may belong to a newer
// run, and a task whose token was stopped must still get false.
bool is_current(const BridgeState& value, const std::stop_token& run) {
  return value.config.has_value() && !run.stop_requested();
}

}  // namespace

std::optional<BridgeConfig> current_bridge_config(SharedBridgeState& state, const std::stop_token& run) {
  std::shared_lock lock(state.lock);
  if (!is_current(state.value, run)) return std::nullopt;
  return state.value.config;
}

bool bridge_run_is_current(SharedBridgeState& state, const std::stop_token& run) {
  std::shared_lock lock(state.lock);
  return is_current(state.value, run);
}

bool record_bridge_error(SharedBridgeState& state, const std::stop_token& run, std::string text) {
  std::unique_lock lock(state.lock);
  if (!is_current(state.value, run)) return false;
  state.value.last_error = std::move(text);
  return true;
}

void record_bridge_heartbeat(SharedBridgeState& state, const std::stop_token& run) {
  std::unique_lock lock(state.lock);
  if (!is_current(state.value, run)) return;
  state.value.last_heartbeat_at = utc_now();
  state.value.last_error.reset();
}

std::optional<BridgeConfig> set_bridge_access_token(SharedBridgeState& state, const std::stop_token& run,
                                                    std::string token) {
  std::unique_lock lock(state.lock);
  if (!is_current(state.value, run)) return std::nullopt;
  state.value.config->access_token = std::move(token);
  return state.value.config;
}

}  // namespace tulvik
