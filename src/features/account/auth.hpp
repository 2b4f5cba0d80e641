// The stored session: the user's sign-in as one record, kept only in the store file "auth.json" under
// the key "supabase_session". No copy is kept in memory: every read opens the store, every write sets
// the key and saves the file at once. The program never clears the session on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/command_args.hpp"
#include "net/http_client.hpp"
#include "support/result.hpp"

namespace tulvik {

class Host;
struct AppState;
class Store;

inline constexpr std::string_view kAuthStoreFile = "auth.json";
inline constexpr std::string_view kSessionKey = "supabase_session";

// No field's content is checked: empty tokens and any expiry are kept as they are.
struct StoredSession {
  std::string access_token;
  std::string refresh_token;
  std::optional<int64_t> expires_at;  // Unix seconds
  std::optional<std::string> user_id;
  std::optional<std::string> email;
};

// Reads a session from an object (or the positional array of the five values in declaration order).
// Other members are ignored; null counts as absent. Errors: the record reader's texts ("missing field
// `refresh_token`", "duplicate field `x`", "invalid type: ...", "invalid length N, expected struct
// StoredSession with 5 elements").
Result<StoredSession> session_from_value(const nlohmann::json& value);

// All five members in declaration order, an absent optional one as null. The store keeps it with its
// members sorted by name.
Answer session_to_value(const StoredSession& session);

// A copy of the value under "supabase_session" in an opened auth store.
std::optional<nlohmann::json> get_session_value(const Store& store);

// For the web-service road and the presence heartbeat. Errors: "store open: {}", "deserialize: {}".
Result<std::optional<StoredSession>> read_stored_session(Host& host);
// Errors: "store open: {}", "store save: {}".
Result<void> save_session(Host& host, const StoredSession& session);

// The page's commands. `store_session` takes `session`; the others take nothing. Errors:
// "store open failed: {}", "store save failed: {}", and for `get_session` "deserialize failed: {}".
// `get_session` answers the session's five members, or null when none is stored.
Result<Answer> store_session(Host& host, AppState& state, const CommandArgs& args);
Result<Answer> get_session(Host& host, AppState& state, const CommandArgs& args);
Result<Answer> clear_session(Host& host, AppState& state, const CommandArgs& args);

// The body of a successful refresh: the same five members, the tokens required.
using RefreshResp = StoredSession;

// Trades the refresh token for a new pair: POST {base_url}/api/auth/desktop-refresh with
// {"refresh_token": token}, on the caller's client, without Authorization and following no redirect to
// another origin (its answer is a status outside 200 to 299). Nothing is stored or logged.
// Errors: "network: {}" (no response), "refresh {status}: {body}" (status outside 200 to 299),
// "parse: {}" (a body that is not a RefreshResp).
Result<RefreshResp> refresh_session(const net::HttpClient& client, std::string_view base_url,
                                    std::string_view refresh_token);

}  // namespace tulvik
