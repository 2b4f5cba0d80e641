// The bridge's Realtime channel: while a run of the bridge is current, one WebSocket connection to the
// Realtime endpoint of the user's Supabase project, opened again `realtime_reconnect` after a loss. On
// each connection the program sends its access token, joins the bridge topic
// "realtime:bridge:{user_id}", sends a Phoenix heartbeat every `phoenix_heartbeat`, and turns each "job"
// broadcast on the bridge topic into a remote job run (bridge_jobs.hpp) with `job_delta_tick`, whose
// chunks go back on the reply topic "{bridge topic}:reply:{job_id}". The delays are those of the
// supervisor's `timing`.
//
// Every frame is one JSON object written compactly with its keys in ascending order. All writers of a
// connection (the connection itself, its heartbeat task, its job runs) share its `RealtimeSink`.
//
// Log lines (tag "[bridge-rt]"): "connecting ws host={}", "connecting to {}", "join ack topic={}
// status={} response={}", "broadcast received on {}", "handle frame failed: {}", "connection lost: {}.
// reconnecting in {}s". No line shows the URL or the key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/websocket.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"
#include "support/timing.hpp"

namespace tulvik {

// The shared write half of one connection. It lives as long as its last holder; `send_text` keeps each
// frame whole and serves its callers in arrival order.
using RealtimeSink = std::shared_ptr<net::WsWriter>;

// A job as read from the inner payload of a "job" broadcast: each text member taken as it stands when
// it is a string, else the default shown.
struct RemoteJob {
  std::string job_id;                            // ""
  std::string prompt;                            // ""
  std::string append_system_prompt;              // ""
  std::optional<std::string> resume_session_id;  // none (present also when empty)
  std::string model = "sonnet";                  // "sonnet" (kept when empty)
  bool remote_readonly = false;                  // false unless a JSON true
};

RemoteJob read_remote_job(const nlohmann::json& payload);

// The host part of the Realtime URL: the Supabase URL trimmed, without leading "https://" (repeated),
// then "http://" (repeated), and without trailing "/"; port and path stay.
std::string realtime_host(std::string_view supabase_url);

// "wss://{host}/realtime/v1/websocket?apikey={trimmed, percent-encoded key}&vsn=1.0.0".
std::string realtime_url(std::string_view host, std::string_view anon_key);

// The payload of every join: broadcast without ack or self, no postgres changes, presence off, public.
nlohmann::json realtime_join_config();

// Writes `frame` as one text message. Error: "ws send: {}".
Result<void> ws_send_frame(const RealtimeSink& sink, const nlohmann::json& frame);

// The long-lived task of the bridge's run whose token is `run`: one connection after the other until
// the run is no longer current. After a failed connection it logs the loss, stores
// "realtime disconnected: {}" in `last_error` (only while the run is current) and waits before the next.
void realtime_supervisor(std::shared_ptr<SharedBridgeState> state, const Timing& timing, std::stop_token run);

// One connection with the supervisor's copy of the configuration. Succeeds when the run was found no
// longer current at a received item; else fails with "ws connect: {}", "ws send: {}", "ws read: {}",
// "server closed" or "ws stream ended".
Result<void> realtime_session(const BridgeConfig& config, SharedBridgeState& state, const Timing& timing,
                              const std::stop_token& run);

// Handles one received text message: logs join acknowledgements on the bridge topic and, for a valid
// "job" broadcast there, writes the reply join and starts the job's run with `job_delta_tick`. Fails
// with "parse: {}" for text that is not JSON, or with the reply join's "ws send: {}" (the job is then
// dropped).
Result<void> handle_frame(std::string_view text, std::string_view bridge_topic, const RealtimeSink& sink,
                          Millis job_delta_tick);

// Sends the Phoenix heartbeat every `period`, the first one period after the start, until `stop` is
// requested or a write fails.
void phoenix_heartbeat_loop(RealtimeSink sink, Millis period, std::stop_token stop);

}  // namespace tulvik
