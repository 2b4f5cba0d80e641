/*
 * Reads and changes three feature flags through one web path, and looks on this machine for the
 * programs behind two of them. Both web commands run through embody_request, which loads the
 * stored session anew for each call and differs between them only in the request builder and the
 * name used in error texts. A change answers with a full status decoded from the response, just as
 * a read does. The installed check is separate: it needs no session and starts a local process
 * instead.
 */
#include "features/embody/embody.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <string>

#include "features/account/web_session.hpp"
#include "features/account/web_api.hpp"
#include "net/http_client.hpp"
#include "platform/process.hpp"
#include "support/json_record.hpp"
#include "support/text.hpp"

namespace tulvik {

namespace {

constexpr std::string_view kStatusPath = "/api/embody/status";

constexpr std::array<FieldSpec, 3> kPatchFields = {{
    {"ears_enabled", FieldKind::Bool, false},
    {"eyes_enabled", FieldKind::Bool, false},
    {"feet_enabled", FieldKind::Bool, false},
}};

// The three flags are required, so an answer that lacks one fails to decode instead of passing for
// a feature that is switched off.
constexpr std::array<FieldSpec, 4> kStatusFields = {{
    {"ears_enabled", FieldKind::Bool, true},
    {"eyes_enabled", FieldKind::Bool, true},
    {"feet_enabled", FieldKind::Bool, true},
    {"updated_at", FieldKind::Text, false},
}};

// One request of the session road: session, client with the desktop user agent, fresh session, then
// the request that `make` builds for the status URL, with the bearer token. `command` names the
// operation in the status error text.
Result<EmbodyStatus> embody_request(Host& host, std::string_view command,
                                    const std::function<net::HttpRequest(std::string url)>& make) {
  Result<StoredSession> session = load_session(host);
  if (!session) return session.take_error();
  net::HttpClient client(with_desktop_user_agent({}));
  Result<AuthorizedClient> web = authorize_session(host, client, std::move(*session));
  if (!web) return web.take_error();
  // The builder runs only once the session is authorized, so an earlier failure returns before any
  // flag request is built.
  Result<net::HttpResponse> response = web->send(make(web->url(kStatusPath)));
  if (!response) return response.take_error();
  // The status is checked before decoding; otherwise an error body would surface as a decode
  // failure and hide the HTTP status.
  if (!response->success()) {
    return fail(ErrorKind::Http,
                fmt::format("{} http {}: {}", command, http_status_text(response->status), response->text()));
  }
  Result<EmbodyStatus> status = net::decode_json_body(*response, embody_status_from_value);
  if (!status) return web_error(ErrorKind::Decode, status.error());
  return status;
}

Result<Answer> status_answer(Result<EmbodyStatus> status) {
  if (!status) return status.take_error();
  return embody_status_json(*status);
}

}  // namespace

Result<EmbodyPatch> embody_patch_from_value(const nlohmann::json& value) {
  Result<Record> record = read_record(value, "EmbodyPatch", kPatchFields);
  if (!record) return record.take_error();
  // Absent stays distinct from false here, and embody_patch_json relies on that to leave untouched
  // flags out of the body.
  return EmbodyPatch{record->optional<bool>("ears_enabled"), record->optional<bool>("eyes_enabled"),
                     record->optional<bool>("feet_enabled")};
}

nlohmann::ordered_json embody_patch_json(const EmbodyPatch& patch) {
  // Starts as an explicit object because a default-constructed value is null, and a patch without
  // flags would then give null instead of {}.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // Tests presence, not value: ears true, eyes absent and feet false give
  // {"ears_enabled":true,"feet_enabled":false}.
  if (patch.ears_enabled) body["ears_enabled"] = *patch.ears_enabled;
  if (patch.eyes_enabled) body["eyes_enabled"] = *patch.eyes_enabled;
  if (patch.feet_enabled) body["feet_enabled"] = *patch.feet_enabled;
  return body;
}

Result<EmbodyStatus> embody_status_from_value(const nlohmann::json& value) {
  Result<Record> record = read_record(value, "EmbodyStatus", kStatusFields);
  if (!record) return record.take_error();
  return EmbodyStatus{record->get<bool>("ears_enabled"), record->get<bool>("eyes_enabled"),
                      record->get<bool>("feet_enabled"), record->optional<std::string>("updated_at")};
}

nlohmann::ordered_json embody_status_json(const EmbodyStatus& status) {
  nlohmann::ordered_json out;
  out["ears_enabled"] = status.ears_enabled;
  out["eyes_enabled"] = status.eyes_enabled;
  out["feet_enabled"] = status.feet_enabled;
  out["updated_at"] = status.updated_at ? nlohmann::ordered_json(*status.updated_at) : nullptr;
  return out;
}

Result<EmbodyStatus> set_embody_status(Host& host, const EmbodyPatch& patch) {
  // An all-false patch passes, since it does carry fields; only a patch with every flag absent
  // stops here, before the session is loaded.
  if (!patch.ears_enabled && !patch.eyes_enabled && !patch.feet_enabled) return fail("no fields to update");
  return embody_request(host, "embody_set_status", [&](std::string url) {
    return net::json_request("PATCH", std::move(url), embody_patch_json(patch));
  });
}

bool is_embody_feature_installed(std::string_view name) {
  if (name == "feet") return true;
  // Only two fixed names get past this line, so the caller's text never forms any other program
  // name for the lookup.
  if (name != "ears" && name != "eyes") return false;
  platform::Command which;
  which.program = "which";
  which.args = {fmt::format("tulvik-{}", name)};
  which.stdout_mode = platform::OutputMode::Null;
  which.stderr_mode = platform::OutputMode::Null;
  auto child = platform::Child::start(which);
  if (!child) return false;
  Result<std::optional<int32_t>> code = (*child)->wait();
  // True needs a successful wait and an exit code equal to 0; an empty optional compares unequal
  // to 0, so an end without a code counts as not installed.
  return code && *code == 0;
}

Result<Answer> embody_get_status(Host& host, AppState&, const CommandArgs&) {
  return status_answer(embody_request(host, "embody_get_status",
                                      [](std::string url) { return net::HttpRequest{"GET", std::move(url)}; }));
}

Result<Answer> embody_set_status(Host& host, AppState&, const CommandArgs& args) {
  Result<EmbodyPatch> patch = args.record<EmbodyPatch>("patch", embody_patch_from_value);
  if (!patch) return patch.take_error();
  return status_answer(set_embody_status(host, *patch));
}

// An unknown name answers false; only failing to read the argument gives an error.
Result<Answer> embody_check_installed(Host&, AppState&, const CommandArgs& args) {
  Result<std::string> name = args.text("embody");
  if (!name) return name.take_error();
  return Answer(is_embody_feature_installed(*name));
}

}  // namespace tulvik
