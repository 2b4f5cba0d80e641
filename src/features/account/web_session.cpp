#include "features/account/web_session.hpp"

#include <chrono>
#include <set>

#include "features/account/web_api.hpp"
#include "host/host.hpp"
#include "support/log.hpp"
#include "support/rfc3339.hpp"

namespace tulvik {
namespace {

// The seconds of remaining life at or below which a session is refreshed.
constexpr int64_t kRefreshMarginSeconds = 300;

int64_t unix_seconds_now() {
  return std::chrono::floor<std::chrono::seconds>(utc_now()).time_since_epoch().count();
}

}  // namespace

bool needs_refresh(const StoredSession& session) {
  // Remaining life at most the margin, written so that no expiry can overflow.
  return session.expires_at.value_or(0) <= unix_seconds_now() + kRefreshMarginSeconds;
}

Result<StoredSession> refresh_and_save(Host& host, const net::HttpClient& client, const StoredSession& session,
                                       std::string_view refreshed_line) {
  auto refreshed = refresh_session(client, host.settings().web_base_url, session.refresh_token);
  if (!refreshed) return fail(ErrorKind::Http, refreshed.error());
  StoredSession fresh = std::move(*refreshed);
  if (!fresh.user_id) fresh.user_id = session.user_id;
  if (!fresh.email) fresh.email = session.email;

  auto saved = save_session(host, fresh);
  if (!saved) return fail(ErrorKind::Io, saved.error());
  log_line(refreshed_line);
  return fresh;
}

Result<StoredSession> load_session(Host& host) {
  auto stored = read_stored_session(host);
  if (!stored) return io_error(stored.error());
  if (!*stored) return web_error(ErrorKind::NotFound, {});
  return std::move(**stored);
}

Result<StoredSession> ensure_fresh_session(Host& host, const net::HttpClient& client, StoredSession session) {
  if (!needs_refresh(session)) return session;
  auto fresh = refresh_and_save(host, client, session, "[sync] refreshed access_token");
  if (!fresh) return web_error(fresh.error_kind(), fresh.error());
  return fresh;
}

std::string AuthorizedClient::url(std::string_view path) const { return base_url + std::string(path); }

namespace {

// A request of the web service: with the access token, and following no redirect to another origin.
void authorize(net::HttpRequest& request, std::string_view access_token) {
  net::add_bearer(request, access_token);
  request.redirects = net::Redirects::SameOrigin;
}

// The error of a request that got no response. A failure of kind Http is already an HTTP error line.
Error no_response(Error error) {
  if (error.kind == ErrorKind::Http) return error;
  return http_error(error.text);
}

}  // namespace

Result<net::HttpResponse> AuthorizedClient::send(net::HttpRequest request) const {
  authorize(request, access_token);
  auto response = client.send(request);
  if (!response) return no_response(response.take_error());
  return response;
}

void AuthorizedClient::send_in_window(size_t count, const net::RequestMaker& make,
                                      const net::ResponseTaker& take) const {
  std::set<size_t> unmade;
  auto authorized = [&](size_t i) {
    auto request = make(i);
    if (request) {
      authorize(*request, access_token);
    } else {
      unmade.insert(i);
    }
    return request;
  };
  auto taken = [&](size_t i, Result<net::HttpResponse> answer) {
    if (!answer && unmade.erase(i) == 0) answer = no_response(answer.take_error());
    return take(i, std::move(answer));
  };
  client.send_in_window(count, authorized, taken);
}

Result<AuthorizedClient> authorize_session(Host& host, const net::HttpClient& client, StoredSession session) {
  auto fresh = ensure_fresh_session(host, client, std::move(session));
  if (!fresh) return fresh.take_error();
  return AuthorizedClient{client, std::move(fresh->access_token), host.settings().web_base_url};
}

}  // namespace tulvik
