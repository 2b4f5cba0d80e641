// The bridge's commands and its presence heartbeat.
//
// `bridge_start` stores the configuration, posts one heartbeat (an upsert of this device's row in the
// Supabase REST table `desktop_presence`) and, when the bridge was stopped, starts a new run: the
// heartbeat loop and the Realtime supervisor (bridge_realtime.hpp), with the timing of the host's
// settings as it was at that start. The loop posts a heartbeat `presence_interval` after the end of
// each cycle, first taking a fresher access token from the stored session or refreshing that session
// when it expires within the refresh margin; a heartbeat refused with "401" or "JWT expired" in its
// error gets one forced refresh and one second heartbeat.
// `bridge_stop` takes the configuration out and deletes the row; the run's tasks then end by themselves.
//
// No command fails because of a heartbeat, a refresh or a delete: outcomes reach the page through
// `last_error` of `bridge_status`, and the log through "[bridge]" lines. Heartbeats and the delete are
// ordered by `SharedBridgeState::presence`, so a heartbeat never re-creates the row of a stopped bridge
// (unless the service carries out a heartbeat after it timed out here). Each presence request has the
// total time-out `presence_timeout`: a service that stops answering holds `bridge_stop` for at most
// that long for a heartbeat under way, and that long again for its delete.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/command_args.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"
#include "support/timing.hpp"

namespace tulvik {

class Host;

// The `opts` argument of `bridge_start`: six required texts.
struct BridgeStartOpts {
  std::string user_id;
  std::string device_id;
  std::string device_label;
  std::string supabase_url;
  std::string supabase_anon_key;
  std::string access_token;
};

// Reads the record by field names (`userId`, `deviceId`, `deviceLabel`, `supabaseUrl`,
// `supabaseAnonKey`, `accessToken`) or from a six-element array; errors are the record reader's texts
// naming "struct BridgeStartOpts".
Result<BridgeStartOpts> decode_bridge_start_opts(const nlohmann::json& value);

// Trimmed, without trailing "/", and with "https://" put in front unless it begins with "http://" or
// "https://" (lower case only): "127.0.0.1:54321/" gives "https://127.0.0.1:54321".
std::string normalize_supabase_url(std::string_view url);

// The configuration kept while the bridge runs: ids, key and token trimmed, the label as given, the
// URL normalised, bridge version "0.1.0".
BridgeConfig make_bridge_config(const BridgeStartOpts& opts);

// One heartbeat for `config`, with the total time-out `timeout`. Errors: "supabase {status}: {body}",
// "network: {}" (also after the time-out).
Result<void> post_presence_heartbeat(const BridgeConfig& config, Millis timeout);

// Deletes the presence row of `config`'s user and device. Errors as for the heartbeat.
Result<void> delete_presence(const BridgeConfig& config, Millis timeout);

// The heartbeat loop of the run whose token is `run`, until the run is no longer current.
void presence_heartbeat_loop(Host& host, std::shared_ptr<SharedBridgeState> state, const Timing& timing,
                             std::stop_token run);

// The command bodies of the dispatcher.
// `bridge_status` answers its members in the order running, device_id, device_label,
// last_heartbeat_at, last_error.
Result<Answer> bridge_start(Host& host, AppState& state, const CommandArgs& args);
Result<Answer> bridge_status(Host& host, AppState& state, const CommandArgs& args);
Result<Answer> bridge_stop(Host& host, AppState& state, const CommandArgs& args);
Result<Answer> bridge_update_token(Host& host, AppState& state, const CommandArgs& args);

}  // namespace tulvik
