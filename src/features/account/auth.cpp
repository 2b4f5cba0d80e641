/*
 * Keeps the sign-in session in the auth store and trades its refresh token for a new pair. The
 * page's commands and the internal operations share `read_session` and `write_session` and differ
 * in the error prefixes they pass in. `session_from_value` checks what comes from the store, the
 * page and the refresh response alike. `refresh_session` touches no store, so its caller has to
 * save the result.
 */
#include "features/account/auth.hpp"

#include <array>
#include <memory>

#include <fmt/format.h>

#include "features/account/web_api.hpp"
#include "host/host.hpp"
#include "store/store.hpp"
#include "support/json_record.hpp"
#include "support/text.hpp"

namespace tulvik {

using nlohmann::json;
namespace {

// The flag marks a required field: both tokens must be there, the other three may be missing or
// null. The order counts too, because a session given as a positional array is matched to it.
constexpr std::array<FieldSpec, 5> kSessionFields{{
    {"access_token", FieldKind::Text, true},
    {"refresh_token", FieldKind::Text, true},
    {"expires_at", FieldKind::Int64, false},
    {"user_id", FieldKind::Text, false},
    {"email", FieldKind::Text, false},
}};

// The contexts that the commands and the internal operations put before a store or reader error.
struct ErrorContexts {
  std::string_view open;
  std::string_view read;
  std::string_view save;
};
constexpr ErrorContexts kCommandContexts{"store open failed", "deserialize failed", "store save failed"};
constexpr ErrorContexts kOperationContexts{"store open", "deserialize", "store save"};

Result<std::optional<StoredSession>> read_session(Host& host, const ErrorContexts& contexts) {
  auto store = Store::open(host, kAuthStoreFile);
  if (!store) return context(contexts.open, store.error());
  std::optional<json> value = get_session_value(**store);
  // No stored session is a success with an empty optional, so that callers can tell it from a
  // store that failed to open or a record that cannot be read.
  if (!value) return std::optional<StoredSession>();
  auto session = session_from_value(*value);
  if (!session) return context(contexts.read, session.error());
  return std::optional<StoredSession>(std::move(*session));
}

// Stores `session`, or removes the stored one when there is none, and saves the file.
Result<void> write_session(Host& host, const std::optional<StoredSession>& session,
                           const ErrorContexts& contexts) {
  auto store = Store::open(host, kAuthStoreFile);
  if (!store) return context(contexts.open, store.error());
  if (session) {
    (*store)->set(std::string(kSessionKey), json(session_to_value(*session)));
  } else {
    (*store)->remove(kSessionKey);
  }
  // Saved at once, because the next read opens the store anew instead of using a copy in memory.
  auto saved = (*store)->save();
  if (!saved) return context(contexts.save, saved.error());
  return {};
}

Result<Answer> null_or_error(Result<void> done) {
  if (!done) return done.take_error();
  return Answer();
}

}  // namespace

Result<StoredSession> session_from_value(const json& value) {
  auto record = read_record(value, "StoredSession", kSessionFields);
  if (!record) return record.take_error();
  // These `get` calls rely on `read_record` having refused a record that lacks a token.
  StoredSession session{record->get<std::string>("access_token"), record->get<std::string>("refresh_token")};
  session.expires_at = record->optional<int64_t>("expires_at");
  session.user_id = record->optional<std::string>("user_id");
  session.email = record->optional<std::string>("email");
  return session;
}

Answer session_to_value(const StoredSession& session) {
  Answer value = Answer::object();
  value["access_token"] = session.access_token;
  value["refresh_token"] = session.refresh_token;
  // An absent value is written as null instead of being left out, so the page gets all five
  // members, and `session_from_value` reads the null back as absent.
  value["expires_at"] = session.expires_at ? Answer(*session.expires_at) : Answer();
  value["user_id"] = session.user_id ? Answer(*session.user_id) : Answer();
  value["email"] = session.email ? Answer(*session.email) : Answer();
  return value;
}

std::optional<json> get_session_value(const Store& store) { return store.get(kSessionKey); }

Result<std::optional<StoredSession>> read_stored_session(Host& host) {
  return read_session(host, kOperationContexts);
}

Result<void> save_session(Host& host, const StoredSession& session) {
  return write_session(host, session, kOperationContexts);
}

Result<Answer> store_session(Host& host, AppState&, const CommandArgs& args) {
  auto session = args.record<StoredSession>("session", session_from_value);
  if (!session) return session.take_error();
  return null_or_error(write_session(host, *session, kCommandContexts));
}

Result<Answer> get_session(Host& host, AppState&, const CommandArgs&) {
  auto session = read_session(host, kCommandContexts);
  if (!session) return session.take_error();
  // The check above is for a failed read; this one is for a read that worked and found no session.
  if (!*session) return Answer();
  return session_to_value(**session);
}

Result<Answer> clear_session(Host& host, AppState&, const CommandArgs&) {
  return null_or_error(write_session(host, std::nullopt, kCommandContexts));
}

Result<RefreshResp> refresh_session(const net::HttpClient& client, std::string_view base_url,
                                    std::string_view refresh_token) {
  net::HttpRequest request = net::json_request("POST", std::string(base_url) + "/api/auth/desktop-refresh",
                                               json{{"refresh_token", refresh_token}});
  request.redirects = net::Redirects::SameOrigin;  // the refresh token goes to the web service only
  auto response = client.send(request);
  if (!response) return context("network", response.error());
  if (!response->success()) {
    return fail(fmt::format("refresh {}: {}", http_status_text(response->status), response->text()));
  }
  // The body goes through the same reader as a stored session, so an answer that lacks either
  // token is a "parse" error and not a session with an empty token.
  auto refreshed = net::decode_json_body(*response, session_from_value);
  if (!refreshed) return context("parse", refreshed.error());
  return refreshed;
}

}  // namespace tulvik
