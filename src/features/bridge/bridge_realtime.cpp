#include "features/bridge/bridge_realtime.hpp"

#include <chrono>

#include "features/bridge/bridge_jobs.hpp"
#include "features/bridge/bridge_state.hpp"
#include "support/json_record.hpp"
#include "support/log.hpp"
#include "support/percent.hpp"
#include "platform/runtime.hpp"
#include "support/text.hpp"

namespace tulvik {

using nlohmann::json;

namespace {

json phoenix_frame(std::string_view topic, std::string_view event, json payload, json ref) {
  return {{"event", event}, {"payload", std::move(payload)}, {"ref", std::move(ref)}, {"topic", topic}};
}

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A "phx_reply" on the bridge topic: only logged.
void log_join_ack(const std::string& topic, const json& payload) {
  std::string status = string_member(payload, "status").value_or("?");
  std::string response_text;
  if (payload.is_object() && payload.contains("response")) {
    response_text = std::string(utf8_prefix(compact(member_or_null(payload, "response")), 200));
  }
  logf("[bridge-rt] join ack topic={} status={} response={}", topic, status, response_text);
}

// A "broadcast" on the bridge topic: a valid job gets its reply join and its run.
Result<void> accept_job_broadcast(const std::string& topic, const json& outer, const RealtimeSink& sink,
                                  Millis job_delta_tick) {
  if (string_member(outer, "event") != "job") return {};
  RemoteJob job = read_remote_job(member_or_null(outer, "payload"));
  if (job.job_id.empty() || job.prompt.empty()) return {};
  std::string reply_topic = topic + ":reply:" + job.job_id;
  auto joined = ws_send_frame(
      sink, phoenix_frame(reply_topic, "phx_join", realtime_join_config(), "join-reply-" + job.job_id));
  if (!joined) return joined;
  spawn("remote-job", [job = std::move(job), reply_topic = std::move(reply_topic), sink, job_delta_tick] {
    run_remote_job(job, reply_topic, sink, job_delta_tick);
  });
  return {};
}

// Reads items until the connection ends or the run is no longer current.
Result<void> read_loop(net::WsReader& reader, const std::string& bridge_topic, const RealtimeSink& sink,
                       SharedBridgeState& state, Millis job_delta_tick, const std::stop_token& run) {
  for (;;) {
    auto item = reader.read();
    if (item && !item->has_value()) return fail("ws stream ended");
    if (!bridge_run_is_current(state, run)) return {};
    if (!item) return context("ws read", item.error());
    const net::WsMessage& message = **item;
    if (message.kind == net::WsMessage::Kind::Close) return fail("server closed");
    if (message.kind != net::WsMessage::Kind::Text) continue;
    auto handled = handle_frame(message.data, bridge_topic, sink, job_delta_tick);
    if (!handled) logf("[bridge-rt] handle frame failed: {}", handled.error());
  }
}

}  // namespace

RemoteJob read_remote_job(const json& payload) {
  RemoteJob job;
  job.job_id = string_member(payload, "job_id").value_or("");
  job.prompt = string_member(payload, "prompt").value_or("");
  job.append_system_prompt = string_member(payload, "append_system_prompt").value_or("");
  job.resume_session_id = string_member(payload, "resume_session_id");
  job.model = string_member(payload, "model").value_or("sonnet");
  const json& readonly = member_or_null(payload, "remote_readonly");
  job.remote_readonly = readonly.is_boolean() && readonly.get<bool>();
  return job;
}

std::string realtime_host(std::string_view supabase_url) {
  std::string_view host = trim_white_space(supabase_url);
  while (host.starts_with("https://")) host.remove_prefix(8);
  while (host.starts_with("http://")) host.remove_prefix(7);
  while (host.ends_with('/')) host.remove_suffix(1);
  return std::string(host);
}

std::string realtime_url(std::string_view host, std::string_view anon_key) {
  return fmt::format("wss://{}/realtime/v1/websocket?apikey={}&vsn=1.0.0", host,
                     percent_encode(trim_white_space(anon_key)));
}

json realtime_join_config() {
  return {{"config",
           {{"broadcast", {{"ack", false}, {"self", false}}},
            {"postgres_changes", json::array()},
            {"presence", {{"enabled", false}, {"key", ""}}},
            {"private", false}}}};
}

Result<void> ws_send_frame(const RealtimeSink& sink, const json& frame) {
  auto sent = sink->send_text(compact(frame));
  if (!sent) return context("ws send", sent.error());
  return {};
}

void realtime_supervisor(std::shared_ptr<SharedBridgeState> state, const Timing& timing,
                         std::stop_token run) {
  for (;;) {
    std::optional<BridgeConfig> config = current_bridge_config(*state, run);
    if (!config) return;
    auto outcome = realtime_session(*config, *state, timing, run);
    if (outcome) return;
    auto delay = timing.realtime_reconnect;
    logf("[bridge-rt] connection lost: {}. reconnecting in {}s", outcome.error(),
         std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    if (!record_bridge_error(*state, run, "realtime disconnected: " + outcome.error())) return;
    if (!sleep_for(delay, run)) return;
  }
}

Result<void> realtime_session(const BridgeConfig& config, SharedBridgeState& state, const Timing& timing,
                              const std::stop_token& run) {
  std::string host = realtime_host(config.supabase_url);
  logf("[bridge-rt] connecting ws host={}", host);
  auto connection = net::ws_connect(realtime_url(host, config.supabase_anon_key));
  if (!connection) return context("ws connect", connection.error());
  RealtimeSink sink = connection->writer;

  std::string bridge_topic = "realtime:bridge:" + config.user_id;
  logf("[bridge-rt] connecting to {}", bridge_topic);
  auto sent = ws_send_frame(
      sink, phoenix_frame("realtime:*", "access_token", {{"access_token", config.access_token}}, "auth"));
  if (!sent) return sent;
  sent = ws_send_frame(sink, phoenix_frame(bridge_topic, "phx_join", realtime_join_config(), "join"));
  if (!sent) return sent;

  std::stop_source heartbeat;
  spawn("phoenix-hb", [sink, period = timing.phoenix_heartbeat, stop = heartbeat.get_token()] {
    phoenix_heartbeat_loop(sink, period, stop);
  });
  auto outcome = read_loop(connection->reader, bridge_topic, sink, state, timing.job_delta_tick, run);
  heartbeat.request_stop();
  return outcome;
}

Result<void> handle_frame(std::string_view text, std::string_view bridge_topic, const RealtimeSink& sink,
                          Millis job_delta_tick) {
  auto parsed = parse_json(text);
  if (!parsed) return context("parse", parsed.error());
  const json& frame = *parsed;
  std::string event = string_member(frame, "event").value_or("");
  std::string topic = string_member(frame, "topic").value_or("");
  if (topic != bridge_topic) return {};
  if (event == "phx_reply") {
    log_join_ack(topic, member_or_null(frame, "payload"));
  } else if (event == "broadcast") {
    logf("[bridge-rt] broadcast received on {}", topic);
    return accept_job_broadcast(topic, member_or_null(frame, "payload"), sink, job_delta_tick);
  }
  return {};
}

void phoenix_heartbeat_loop(RealtimeSink sink, Millis period, std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    if (!sleep_for(next - std::chrono::steady_clock::now(), stop)) return;
    next += period;
    if (!ws_send_frame(sink, phoenix_frame("phoenix", "heartbeat", json::object(), "hb"))) return;
  }
}

}  // namespace tulvik
