/*
 * Builds update statuses, turns them into JSON and publishes them. set_update_status does both
 * halves of a change: it stores the status for later reads and emits the same content as an event.
 */
#include "features/updater/update_status.hpp"

#include "host/host.hpp"
#include "state/app_state.hpp"

namespace tulvik {

UpdateStatus update_status_downloading(std::string target_version, unsigned char percent) {
  UpdateStatus status;
  status.kind = UpdateStatus::Kind::Downloading;
  status.target_version = std::move(target_version);
  status.percent = percent;
  return status;
}

UpdateStatus update_status_error(std::string message) {
  UpdateStatus status;
  status.kind = UpdateStatus::Kind::Error;
  status.message = std::move(message);
  return status;
}

nlohmann::ordered_json update_status_json(const UpdateStatus& status) {
  // ordered_json keeps the insertion order; a plain json object would sort its keys and put
  // percent before target_version.
  nlohmann::ordered_json out;
  switch (status.kind) {
    case UpdateStatus::Kind::Idle:
      out["kind"] = "idle";
      break;
    case UpdateStatus::Kind::Checking:
      out["kind"] = "checking";
      break;
    case UpdateStatus::Kind::UpToDate:
      out["kind"] = "uptodate";
      break;
    case UpdateStatus::Kind::Downloading:
      out["kind"] = "downloading";
      out["target_version"] = status.target_version;
      out["percent"] = status.percent;
      break;
    case UpdateStatus::Kind::Error:
      out["kind"] = "error";
      out["message"] = status.message;
      break;
  }
  return out;
}

void set_update_status(Host& host, AppState& state, UpdateStatus status) {
  // Built first because the next line moves the status away, its texts included.
  nlohmann::ordered_json payload = update_status_json(status);
  state.update_status->set(std::move(status));
  (void)host.emit("tulvik:update-status", payload);
}

}  // namespace tulvik
