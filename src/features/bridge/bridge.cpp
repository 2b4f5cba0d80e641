/*
 * Announces this device in the presence table: a row is posted at the start and after each
 * interval, and deleted at the stop. `bridge_start` stores the configuration, sends the first
 * heartbeat itself and then spawns the heartbeat loop and the realtime task. All share one
 * `SharedBridgeState`: its `lock` guards the values, and its `presence` mutex is held across each
 * presence request, so that posts and deletes are ordered. Code that needs both takes `presence`
 * first. A run's stop token tells its tasks when that run is over.
 */
#include "features/bridge/bridge.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "features/account/auth.hpp"
#include "features/account/web_api.hpp"
#include "features/account/web_session.hpp"
#include "features/bridge/bridge_realtime.hpp"
#include "features/bridge/bridge_state.hpp"
#include "host/host.hpp"
#include "net/http_client.hpp"
#include "support/json_record.hpp"
#include "support/log.hpp"
#include "support/percent.hpp"
#include "platform/runtime.hpp"
#include "support/text.hpp"

namespace tulvik {

using nlohmann::json;

namespace {

constexpr std::string_view kBridgeVersion = "0.1.0";

constexpr std::array<FieldSpec, 6> kStartOptsFields{{
    {"userId", FieldKind::Text, true},
    {"deviceId", FieldKind::Text, true},
    {"deviceLabel", FieldKind::Text, true},
    {"supabaseUrl", FieldKind::Text, true},
    {"supabaseAnonKey", FieldKind::Text, true},
    {"accessToken", FieldKind::Text, true},
}};

void add_apikey_header(net::HttpRequest& request, const BridgeConfig& config) {
  request.headers.push_back({"apikey", config.supabase_anon_key});
}

void add_bearer_header(net::HttpRequest& request, const BridgeConfig& config) {
  net::add_bearer(request, config.access_token);
}

// The client of one presence request. Its total time-out bounds how long a heartbeat holds the presence
// lock, and with it how long `bridge_stop` waits for a heartbeat under way.
net::HttpClient presence_client(Millis timeout) { return net::HttpClient({timeout, {}}); }

// A response's outcome for a presence request: 2xx is success.
Result<void> presence_outcome(const net::HttpResponse& response) {
  if (response.success()) return {};
  return fail(fmt::format("supabase {}: {}", http_status_text(response.status), response.text()));
}

// The configuration to post with, none when the run ended meanwhile, or an error text.
using TokenOutcome = Result<std::optional<BridgeConfig>>;

// Refreshes `session` on the session road (refresh_and_save, its texts as they stand), logging `line`,
// and puts the new token into the running configuration.
TokenOutcome refresh_bridge_session(Host& host, const net::HttpClient& client, SharedBridgeState& state,
                                    const std::stop_token& run, const StoredSession& session,
                                    std::string_view line) {
  auto fresh = refresh_and_save(host, client, session, line);
  if (!fresh) return fresh.take_error();
  // The new session is already saved here, so if the run ended meanwhile, only its configuration
  // misses the new token.
  return set_bridge_access_token(state, run, fresh->access_token);
}

// Before a periodic heartbeat: takes the stored session's token, refreshing the session first when it
// needs it (needs_refresh). Without a stored session the configuration stays as it is.
TokenOutcome sync_bridge_token(Host& host, const net::HttpClient& client, SharedBridgeState& state,
                               const std::stop_token& run, BridgeConfig copy) {
  Result<StoredSession> stored = load_session(host);
  if (!stored) {
    Error error = stored.take_error();
    // Having no stored session is no failure here: the page supplies a token through
    // `bridge_start` or `bridge_update_token`, and the heartbeat goes on with that one.
    if (is_no_session(error)) return std::optional(std::move(copy));
    return error;
  }
  const StoredSession& session = *stored;
  if (!needs_refresh(session)) {
    // The shared state is written only when the tokens differ, for example after another operation
    // has refreshed the stored session since the last cycle.
    if (session.access_token == copy.access_token) return std::optional(std::move(copy));
    return set_bridge_access_token(state, run, session.access_token);
  }
  return refresh_bridge_session(host, client, state, run, session, "[bridge] refreshed access_token");
}

// After a refused heartbeat: refreshes the stored session whatever its expiry.
TokenOutcome force_refresh_bridge_token(Host& host, const net::HttpClient& client, SharedBridgeState& state,
                                        const std::stop_token& run) {
  Result<StoredSession> stored = load_session(host);
  if (!stored) {
    Error error = stored.take_error();
    // Unlike in `sync_bridge_token`, a missing session is an error: the token in hand was just
    // refused, so there is nothing better to post with.
    if (is_no_session(error)) return fail("no stored session to refresh from");
    return error;
  }
  return refresh_bridge_session(host, client, state, run, *stored,
                                "[bridge] force-refreshed access_token after 401");
}

// A heartbeat of the loop, sent only while its run is current and with the presence lock held, so that
// it is ordered against the delete of `bridge_stop`. None when the run has ended.
std::optional<Result<void>> post_if_current(SharedBridgeState& state, const std::stop_token& run,
                                            const BridgeConfig& config, Millis timeout) {
  // The run is checked under the mutex that `bridge_stop` holds over both its stop request and its
  // delete. A heartbeat therefore either lands before the delete or finds its run ended; with the
  // check made before locking, a late post could bring the deleted row back.
  std::lock_guard presence(state.presence);
  if (!bridge_run_is_current(state, run)) return std::nullopt;
  return post_presence_heartbeat(config, timeout);
}

// The status arrives here only as part of the text that `presence_outcome` wrote, so the text is
// searched. A body that says "JWT expired" counts under another status as well.
bool is_refused_token(const std::string& error) {
  return error.find("401") != std::string::npos || error.find("JWT expired") != std::string::npos;
}

// One cycle of the loop after its sleep, each heartbeat with the total time-out `timeout`. Answers false
// when the run has ended.
bool heartbeat_cycle(Host& host, const net::HttpClient& client, SharedBridgeState& state,
                     const std::stop_token& run, Millis timeout) {
  // A copy to work on, so that the state's lock is not needed while the session is refreshed and
  // the heartbeat sent.
  std::optional<BridgeConfig> config = current_bridge_config(state, run);
  if (!config) return false;
  TokenOutcome synced = sync_bridge_token(host, client, state, run, *config);
  if (synced) {
    // A success without a configuration means that the run ended while the token was being brought
    // up to date.
    if (!*synced) return false;
    config = std::move(*synced);
  } else {
    // A failed refresh does not cost the heartbeat: refreshing starts 300 seconds before the
    // expiry, so the old token may still work. The configuration is read again because
    // `bridge_update_token` may have changed it meanwhile.
    logf("[bridge] pre-hb refresh failed: {}", synced.error());
    config = current_bridge_config(state, run);
    if (!config) return false;
  }

  std::optional<Result<void>> sent = post_if_current(state, run, *config, timeout);
  if (!sent) return false;
  if (*sent) {
    record_bridge_heartbeat(state, run);
    return true;
  }
  if (!is_refused_token(sent->error())) {
    logf("[bridge] heartbeat failed: {}", sent->error());
    // The error is kept for `bridge_status`, and the loop carries on: true means that the run
    // continues, not that the heartbeat arrived.
    record_bridge_error(state, run, sent->error());
    return true;
  }

  log_line("[bridge] heartbeat 401; forcing refresh + retry");
  TokenOutcome refreshed = force_refresh_bridge_token(host, client, state, run);
  if (!refreshed) {
    logf("[bridge] force refresh failed: {}", refreshed.error());
    record_bridge_error(state, run, "refresh: " + refreshed.error());
    return true;
  }
  if (!*refreshed) return false;
  // The run is checked once more, since a stop may have come during the refresh. There is no
  // second retry: another refusal is recorded and left to the next cycle.
  std::optional<Result<void>> retried = post_if_current(state, run, **refreshed, timeout);
  if (!retried) return false;
  if (*retried) {
    record_bridge_heartbeat(state, run);
  } else {
    logf("[bridge] heartbeat after refresh: {}", retried->error());
    record_bridge_error(state, run, retried->error());
  }
  return true;
}

}  // namespace

Result<BridgeStartOpts> decode_bridge_start_opts(const json& value) {
  auto record = read_record(value, "BridgeStartOpts", kStartOptsFields);
  if (!record) return record.take_error();
  // The members are filled by position, so this order has to match the declaration of
  // BridgeStartOpts. All six are texts, and a swapped pair would still compile.
  return BridgeStartOpts{record->get<std::string>("userId"),       record->get<std::string>("deviceId"),
                         record->get<std::string>("deviceLabel"),  record->get<std::string>("supabaseUrl"),
                         record->get<std::string>("supabaseAnonKey"), record->get<std::string>("accessToken")};
}

std::string normalize_supabase_url(std::string_view url) {
  url = trim_white_space(url);
  while (url.ends_with('/')) url.remove_suffix(1);
  if (url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
  return "https://" + std::string(url);
}

// The label alone is kept exactly as given. The ids and credentials end up in row filters and
// headers, where a stray blank or line end would matter.
BridgeConfig make_bridge_config(const BridgeStartOpts& opts) {
  return BridgeConfig{std::string(trim_white_space(opts.user_id)),
                      std::string(trim_white_space(opts.device_id)),
                      opts.device_label,
                      std::string(kBridgeVersion),
                      normalize_supabase_url(opts.supabase_url),
                      std::string(trim_white_space(opts.supabase_anon_key)),
                      std::string(trim_white_space(opts.access_token))};
}

Result<void> post_presence_heartbeat(const BridgeConfig& config, Millis timeout) {
  json row = {{"bridge_version", config.bridge_version},
              {"capabilities", {{"claude_cli", true}}},
              {"device_id", config.device_id},
              {"device_label", config.device_label},
              {"last_heartbeat_at", format_rfc3339(utc_now())},
              {"user_id", config.user_id}};
  net::HttpRequest request{"POST", config.supabase_url + "/rest/v1/desktop_presence", {}, row.dump()};
  add_apikey_header(request, config);
  add_bearer_header(request, config);
  request.headers.push_back({"Content-Type", "application/json"});
  // Makes the POST an upsert: a row with the same key is updated instead of being refused as a
  // duplicate, which repeated heartbeats depend on. The written row is left out of the response.
  request.headers.push_back({"Prefer", "resolution=merge-duplicates,return=minimal"});
  auto response = presence_client(timeout).send(request);
  if (!response) {
    logf("[bridge] hb POST failed for url={}: {}", request.url, response.error());
    return context("network", response.error());
  }
  return presence_outcome(*response);
}

Result<void> delete_presence(const BridgeConfig& config, Millis timeout) {
  // The two filters together limit the delete to this user's row for this device. The ids are
  // encoded so that a character such as "&" in one cannot begin another filter.
  std::string url =
      fmt::format("{}/rest/v1/desktop_presence?user_id=eq.{}&device_id=eq.{}", config.supabase_url,
                  percent_encode(config.user_id), percent_encode(config.device_id));
  net::HttpRequest request{"DELETE", std::move(url), {}, ""};
  add_apikey_header(request, config);
  add_bearer_header(request, config);
  auto response = presence_client(timeout).send(request);
  if (!response) return context("network", response.error());
  return presence_outcome(*response);
}

void presence_heartbeat_loop(Host& host, std::shared_ptr<SharedBridgeState> state, const Timing& timing,
                             std::stop_token run) {
  const net::HttpClient client;  // used for the refreshes only
  for (;;) {
    // The sleep comes first because `bridge_start` has already sent a heartbeat. A sleep ended by
    // the stop token ends the loop.
    if (!sleep_for(timing.presence_interval, run)) return;
    if (!heartbeat_cycle(host, client, *state, run, timing.presence_timeout)) return;
  }
}

Result<Answer> bridge_start(Host& host, AppState& app, const CommandArgs& args) {
  auto opts = args.record<BridgeStartOpts>("opts", decode_bridge_start_opts);
  if (!opts) return opts.take_error();
  BridgeConfig config = make_bridge_config(*opts);
  logf("[bridge] start: url={} device={} user={}\u2026", config.supabase_url, config.device_id,
       utf8_prefix(config.user_id, 8));
  const Timing& timing = host.settings().timing;

  std::shared_ptr<SharedBridgeState> state = app.bridge_state;
  bool was_running = false;
  std::stop_token run;
  {
    std::unique_lock lock(state->lock);
    was_running = state->value.config.has_value();
    // A start while running keeps the run and its tasks and only replaces the configuration. After
    // a stop a new source is needed, because a stop request cannot be taken back and new tasks
    // would end at once.
    if (!was_running) state->value.run = std::stop_source();
    run = state->value.run.get_token();
    state->value.config = config;
    state->value.last_error.reset();
  }

  // A failure here does not fail the command: it goes to `last_error`, and the loop tries again
  // after its interval. The state's lock is free during the request, so `bridge_status` does not
  // wait for the network.
  Result<void> first;
  {
    std::lock_guard presence(state->presence);
    first = post_presence_heartbeat(config, timing.presence_timeout);
  }
  {
    std::unique_lock lock(state->lock);
    if (first) {
      state->value.last_heartbeat_at = utc_now();
    } else {
      state->value.last_error = first.error();
    }
  }

  // `was_running` was read in the same locked step that stored the configuration, so of two starts
  // at once only one spawns the tasks.
  if (!was_running) {
    // The task outlives this call, so it holds its own copies of `timing` and `run` and a share of
    // `state`. `host` is held by reference and has to outlive the task.
    spawn("presence-hb", [&host, state, timing, run] { presence_heartbeat_loop(host, state, timing, run); });
    spawn("realtime", [state, timing, run] { realtime_supervisor(state, timing, run); });
  }
  return Answer(nullptr);
}

Result<Answer> bridge_status(Host&, AppState& app, const CommandArgs&) {
  std::shared_ptr<SharedBridgeState> state = app.bridge_state;
  std::shared_lock lock(state->lock);
  const BridgeState& value = state->value;
  std::optional<std::string> device_id;
  std::optional<std::string> device_label;
  if (value.config) {
    device_id = value.config->device_id;
    device_label = value.config->device_label;
  }
  std::optional<std::string> last_heartbeat_at;
  if (value.last_heartbeat_at) last_heartbeat_at = format_rfc3339(*value.last_heartbeat_at);
  // `running` says that a configuration is set, not that heartbeats get through; the last two
  // members show that.
  return Answer{{"running", value.config.has_value()},
              {"device_id", text_or_null(device_id)},
              {"device_label", text_or_null(device_label)},
              {"last_heartbeat_at", text_or_null(last_heartbeat_at)},
              {"last_error", text_or_null(value.last_error)}};
}

Result<Answer> bridge_stop(Host& host, AppState& app, const CommandArgs&) {
  std::shared_ptr<SharedBridgeState> state = app.bridge_state;
  // Held until the delete is done: it waits for a heartbeat under way and keeps later ones out.
  std::lock_guard presence(state->presence);
  std::optional<BridgeConfig> taken;
  {
    std::unique_lock lock(state->lock);
    // The configuration is taken and the run stopped in one locked step, so no reader of the state
    // sees one without the other. A second stop finds no configuration and sends no delete.
    taken = std::exchange(state->value.config, std::nullopt);
    state->value.run.request_stop();
    state->value.last_heartbeat_at.reset();
    state->value.last_error.reset();
  }
  if (taken) {
    auto deleted = delete_presence(*taken, host.settings().timing.presence_timeout);
    // The run is over whether or not the row could be deleted, so a failure is logged and the
    // command still answers null.
    if (!deleted) logf("[bridge] presence delete failed: {}", deleted.error());
  }
  return Answer(nullptr);
}

Result<Answer> bridge_update_token(Host&, AppState& app, const CommandArgs& args) {
  auto token = args.text("accessToken");
  if (!token) return token.take_error();
  std::shared_ptr<SharedBridgeState> state = app.bridge_state;
  std::unique_lock lock(state->lock);
  // Each cycle of the loop reads the configuration anew, so a new token needs no restart. With no
  // bridge running, the token is dropped and the answer is still null.
  if (state->value.config) state->value.config->access_token = std::move(*token);
  return Answer(nullptr);
}

}  // namespace tulvik
