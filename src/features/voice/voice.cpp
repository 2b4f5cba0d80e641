/*
 * Controls the voice daemon over HTTP for both the page's commands and the tray. get_voice_status
 * and send_voice_control build the requests, ask_daemon turns transport failures and bad statuses
 * into errors, and one shared decoder reads the replies. The page's commands hand errors back as
 * their answer, while the tray functions have no caller to tell and only log them. No recording
 * state is kept here; the daemon is asked each time.
 */
#include "features/voice/voice.hpp"

#include <fmt/format.h>

#include <array>

#include "host/host.hpp"
#include "net/http_client.hpp"
#include "support/json_record.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace tulvik {

namespace {

constexpr std::array<FieldSpec, 2> kStatusFields = {{
    {"state", FieldKind::Text, true},
    {"recording", FieldKind::Bool, true},
}};

Result<VoiceStatus> voice_status_from_value(const nlohmann::json& value) {
  Result<Record> record = read_record(value, "VoiceStatus", kStatusFields);
  if (!record) return record.take_error();
  return VoiceStatus{record->get<std::string>("state"), record->get<bool>("recording")};
}

// Sends one request to the daemon. `unreachable` begins the error text of a request without response.
Result<net::HttpResponse> ask_daemon(const net::HttpRequest& request, const Settings& settings,
                                     std::string_view unreachable) {
  // Each request gets its own client, limited by the configured voice timeout.
  net::HttpClient client(net::HttpClientOptions{settings.timing.voice_timeout, {}});
  Result<net::HttpResponse> response = client.send(request);
  // The two texts are joined without a separator, so `unreachable` must bring its own trailing ":
  // ".
  if (!response) return fail(fmt::format("{}{}", unreachable, response.error()));
  if (!response->success())
    return fail(fmt::format("voice daemon が {} を 返した", http_status_text(response->status)));
  return response;
}

// Common ending of the page's voice commands: an error passes through unchanged, a status becomes
// JSON.
Result<Answer> status_answer(Result<VoiceStatus> status) {
  if (!status) return status.take_error();
  return voice_status_json(*status);
}

}  // namespace

nlohmann::ordered_json voice_status_json(const VoiceStatus& status) {
  nlohmann::ordered_json out;
  out["state"] = status.state;
  out["recording"] = status.recording;
  return out;
}

Result<VoiceStatus> get_voice_status(const Settings& settings) {
  Result<net::HttpResponse> response = ask_daemon(
      net::HttpRequest{"GET", fmt::format("{}/control/status", settings.voice_daemon_base), {}, {}}, settings,
      "voice daemon に 接続 失敗: ");
  if (!response) return response.take_error();
  Result<VoiceStatus> status = net::decode_json_body(*response, voice_status_from_value);
  if (!status) return context("voice status parse 失敗", status.error());
  return status;
}

// `action` goes into the path unescaped, so it must be a plain path segment: "stop_recording"
// posts to {base}/control/stop_recording.
Result<VoiceStatus> send_voice_control(std::string_view action, const Settings& settings) {
  Result<net::HttpResponse> response = ask_daemon(
      net::HttpRequest{"POST", fmt::format("{}/control/{}", settings.voice_daemon_base, action), {}, {}},
      settings, "voice daemon に 接続 失敗 (起動 し て い ま せん?): ");
  if (!response) return response.take_error();
  Result<VoiceStatus> status = net::decode_json_body(*response, voice_status_from_value);
  // The daemon has already answered with a success status at this point, so an undecodable body
  // does not make the action fail. The caller gets the state "unknown", and the false beside it is
  // a filler, not something the daemon reported. get_voice_status treats the same case as an
  // error, since there the body is the whole result.
  if (!status) return VoiceStatus{"unknown", false};
  return status;
}

// The daemon's own answer decides the direction, so a recording started from the page is stopped
// by the tray. When the status cannot be read, neither action is sent.
void tray_toggle_voice(const Settings& settings) {
  Result<VoiceStatus> status = get_voice_status(settings);
  if (!status) {
    logf("[tray] voice_status failed (daemon 停止?): {}", status.error());
    return;
  }
  if (status->recording) {
    Result<VoiceStatus> stopped = send_voice_control("stop_recording", settings);
    if (!stopped) logf("[tray] voice_stop failed: {}", stopped.error());
  } else {
    Result<VoiceStatus> started = send_voice_control("start_recording", settings);
    if (!started) logf("[tray] voice_start failed: {}", started.error());
  }
}

// Sends the cancel without asking for the status first, so whether a recording is running is left
// to the daemon.
void tray_cancel_voice(const Settings& settings) {
  Result<VoiceStatus> cancelled = send_voice_control("cancel_recording", settings);
  if (!cancelled) logf("[tray] voice_cancel failed: {}", cancelled.error());
}

Result<Answer> voice_status(Host& host, AppState&, const CommandArgs&) {
  return status_answer(get_voice_status(host.settings()));
}

Result<Answer> voice_start_recording(Host& host, AppState&, const CommandArgs&) {
  return status_answer(send_voice_control("start_recording", host.settings()));
}

Result<Answer> voice_stop_recording(Host& host, AppState&, const CommandArgs&) {
  return status_answer(send_voice_control("stop_recording", host.settings()));
}

Result<Answer> voice_cancel_recording(Host& host, AppState&, const CommandArgs&) {
  return status_answer(send_voice_control("cancel_recording", host.settings()));
}

}  // namespace tulvik
