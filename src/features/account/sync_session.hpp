// The session half of every web-service operation: load the stored session, then, with the operation's
// own client, make sure its access token lives longer than the refresh margin. Errors are SyncError texts
// (web_api.hpp).
//
// The order in every operation: load_session, build the client, ensure_fresh_session, then the
// operation's requests with the returned session's access token. Refreshes are not serialised: tasks
// that find the session near its end each refresh it, and the last save stays stored.
#pragma once

#include "features/account/auth.hpp"
#include "net/http_client.hpp"
#include "support/result.hpp"

namespace tulvik {

class Host;

// The stored session. Errors: "no auth session" when none is stored; "io: " with the store's text.
Result<StoredSession> load_session(Host& host);

// `session` itself when its expiry lies beyond the refresh margin (no request, no store access).
// Otherwise (within the margin, past, or no expiry) it refreshes the session on `client`, keeps the
// old user id and e-mail where the response has none, saves it, logs "[sync] refreshed access_token"
// and answers it. Errors: "http: " with the refresh's text (the stored session stays as it was), or
// "io: " with the save's text.
Result<StoredSession> ensure_fresh_session(Host& host, const net::HttpClient& client, StoredSession session);

}  // namespace tulvik
