// The update status that the page sees: kept in AppState's `update_status` and announced with the
// event "tulvik:update-status" at every change.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "state/records.hpp"

namespace tulvik {

class Host;
struct AppState;

UpdateStatus update_status_downloading(std::string target_version, unsigned char percent);
UpdateStatus update_status_error(std::string message);

// The compact JSON form: "kind" first, then the kind's members in order, e.g. {"kind":"idle"} or
// {"kind":"downloading","target_version":"0.1.20","percent":25}.
nlohmann::ordered_json update_status_json(const UpdateStatus& status);

// Stores `status` and then emits "tulvik:update-status" with its JSON form; a failed emit is ignored.
void set_update_status(Host& host, AppState& state, UpdateStatus status);

}  // namespace tulvik
