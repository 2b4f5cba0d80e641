// The embody feature flags (ears, eyes, feet): read and changed on the web service for the page and the
// tray, and whether a feature's companion program is installed here. Nothing is kept locally.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "host/command_args.hpp"
#include "support/result.hpp"

namespace tulvik {

class Host;
struct AppState;

// A change of some flags; an absent flag stays as it is.
struct EmbodyPatch {
  std::optional<bool> ears_enabled;
  std::optional<bool> eyes_enabled;
  std::optional<bool> feet_enabled;
};

// The flags as the web service answers them.
struct EmbodyStatus {
  bool ears_enabled = false;
  bool eyes_enabled = false;
  bool feet_enabled = false;
  std::optional<std::string> updated_at;  // as the web service gives it
};

// Reads a patch from an object (or the positional array); null counts as absent. Errors: the record
// reader's texts for "struct EmbodyPatch".
Result<EmbodyPatch> embody_patch_from_value(const nlohmann::json& value);
// The present flags only, in declaration order: {"eyes_enabled":false}.
nlohmann::ordered_json embody_patch_json(const EmbodyPatch& patch);

// Reads the web service's answer; `updated_at` is optional. Errors: the record reader's texts.
Result<EmbodyStatus> embody_status_from_value(const nlohmann::json& value);
// The four members in declaration order, an absent `updated_at` as null.
nlohmann::ordered_json embody_status_json(const EmbodyStatus& status);

// Sends the present flags: PATCH {base}/api/embody/status, with the session road of
// features/account/web_session.hpp and the desktop user agent. Errors: "no fields to update" (before
// anything else happens), the session road's texts, "http: {}" (no response), "embody_set_status http
// {status}: {body}", "decode: {}" (an answer that is not an EmbodyStatus). Used by the tray's feature
// switches.
Result<EmbodyStatus> set_embody_status(Host& host, const EmbodyPatch& patch);

// "feet" is always installed; "ears" and "eyes" are when `which tulvik-{name}` ends with code 0 (its
// output is discarded); any other name is not. Blocks until `which` has ended; never fails.
bool is_embody_feature_installed(std::string_view name);

// Command tasks: `embody_get_status` (GET {base}/api/embody/status, errors as for set_embody_status with
// "embody_get_status http {status}: {body}") and `embody_set_status` (argument `patch`).
Result<Answer> embody_get_status(Host& host, AppState& state, const CommandArgs& args);
Result<Answer> embody_set_status(Host& host, AppState& state, const CommandArgs& args);
// Quick command: argument `embody` (text); answers is_embody_feature_installed as a boolean.
Result<Answer> embody_check_installed(Host& host, AppState& state, const CommandArgs& args);

}  // namespace tulvik
