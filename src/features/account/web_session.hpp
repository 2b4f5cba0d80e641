// The session road of every web-service operation, and of the presence heartbeat's own refresh: load
// the stored session, make sure that its access token outlives the caller's margin (refreshing and
// saving it when it does not), then send the operation's requests with that token as bearer credentials.
//
// The order in a web-service operation: load_session, build the operation's client, authorize_session
// (or ensure_fresh_session), then the requests through the AuthorizedClient. Refreshes are not
// serialised: tasks that find the session near its end each refresh it, and the last save stays stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "features/account/auth.hpp"
#include "net/http_client.hpp"
#include "support/result.hpp"

namespace tulvik {

class Host;

// Whether `session` is to be refreshed before use: it expires within 300 seconds of now (whole Unix
// seconds), at that margin itself, past it, or has no expiry.
bool needs_refresh(const StoredSession& session);

// Trades the session's refresh token for a new pair on `client`, keeps the old user id and e-mail where
// the response has none, saves the new session, logs `refreshed_line` and answers it. Errors, as their
// lower-level texts: those of refresh_session (kind Http; the stored session stays as it was) and of
// save_session (kind Io).
Result<StoredSession> refresh_and_save(Host& host, const net::HttpClient& client, const StoredSession& session,
                                       std::string_view refreshed_line);

// The stored session. Errors: "no auth session" when none is stored; "io: " with the store's text.
Result<StoredSession> load_session(Host& host);

// `session` itself when it needs no refresh (no request, no store access).
// Otherwise refresh_and_save with the line "[sync] refreshed access_token". Errors: "http: " with the
// refresh's text, or "io: " with the save's text.
Result<StoredSession> ensure_fresh_session(Host& host, const net::HttpClient& client, StoredSession session);

// The client of one web-service operation, its fresh access token and the web service's origin
// (Settings::web_base_url).
struct AuthorizedClient {
  const net::HttpClient& client;
  std::string access_token;
  std::string base_url;

  // The base URL followed by `path`, which begins with "/api/".
  std::string url(std::string_view path) const;

  // Sends `request` with the access token as bearer credentials, following only redirects to the same
  // origin: the answer of one to another origin, or from https to http, is the response, a status
  // that is no success. A request that gets no response fails with "http: " and the client's text
  // (which for an answer too large already holds it: "http: response too large").
  Result<net::HttpResponse> send(net::HttpRequest request) const;

  // Sends the requests that `make` makes through the client's window (net::HttpClient::send_in_window),
  // each with the access token and the redirects of `send`. An answer that is no response is the error
  // of `send`; a request that `make` could not make is answered with make's error as it stands.
  void send_in_window(size_t count, const net::RequestMaker& make, const net::ResponseTaker& take) const;
};

// ensure_fresh_session, then `client` with the fresh access token and the host's web base URL. Errors as
// for ensure_fresh_session.
Result<AuthorizedClient> authorize_session(Host& host, const net::HttpClient& client, StoredSession session);

}  // namespace tulvik
