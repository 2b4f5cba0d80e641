// The client of the local voice-recording daemon, an outside program with a plain-HTTP control
// interface on the loopback address. Each function asks the daemon at the settings'
// `voice_daemon_base`; every request has a client of its own with the total time-out of the settings'
// `voice_timeout` and carries no header of the program's own; nothing is retried and nothing is kept.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "host/command_args.hpp"
#include "host/settings.hpp"
#include "support/result.hpp"

namespace tulvik {

class Host;
struct AppState;

struct VoiceStatus {
  std::string state;  // the daemon's word, passed on as it is
  bool recording = false;
};

// {"state": …, "recording": …}, in that order.
nlohmann::ordered_json voice_status_json(const VoiceStatus& status);

// GET /control/status. Errors: "voice daemon に 接続 失敗: {}" (no response), "voice daemon が {status}
// を 返した" (a status outside 200 to 299), "voice status parse 失敗: {}" (an answer that is not a
// VoiceStatus).
Result<VoiceStatus> get_voice_status(const Settings& settings);

// POST /control/{action} with an empty body; `action` is "start_recording", "stop_recording" or
// "cancel_recording". An answer that is not a VoiceStatus gives {"unknown", false}. Errors:
// "voice daemon に 接続 失敗 (起動 し て い ま せん?): {}" (no response), "voice daemon が {status} を
// 返した".
Result<VoiceStatus> send_voice_control(std::string_view action, const Settings& settings);

// The tray's actions, run as tasks; they log their failures with "[tray] …" and return nothing. The
// toggle stops a recording when the daemon says `recording`, and starts one otherwise.
void tray_toggle_voice(const Settings& settings);
void tray_cancel_voice(const Settings& settings);

// Command tasks without arguments; each answers the VoiceStatus of the daemon of the host's settings.
Result<Answer> voice_status(Host& host, AppState& state, const CommandArgs& args);
Result<Answer> voice_start_recording(Host& host, AppState& state, const CommandArgs& args);
Result<Answer> voice_stop_recording(Host& host, AppState& state, const CommandArgs& args);
Result<Answer> voice_cancel_recording(Host& host, AppState& state, const CommandArgs& args);

}  // namespace tulvik
