#include "features/account/web_session.hpp"

#include <chrono>
#include <set>

#include "features/account/web_api.hpp"
#include "host/host.hpp"
#include "support/log.hpp"
#include "support/rfc3339.hpp"

namespace tulvik {
namespace {

constexpr int64_t kRefreshMarginSeconds = 300;

int64_t unix_seconds_now() {
  return std::chrono::floor<std::chrono::seconds>(utc_now()).time_since_epoch().count();
}

}  // namespace

bool expires_within(const StoredSession& session, int64_t margin_seconds) {
  // Remaining life at most the margin, written so that no expiry can overflow.
  return session.expires_at.value_or(0) <= unix_seconds_now() + margin_seconds;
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
  if (!expires_within(session, kRefreshMarginSeconds)) return session;
  auto fresh = refresh_and_save(host, client, session, "[sync] refreshed access_token");
  if (!fresh) return web_error(fresh.error_kind(), fresh.error());
  return fresh;
}

std::string AuthorizedClient::url(std::string_view path) const { return base_url + std::string(path); }

Result<net::HttpResponse> AuthorizedClient::send(net::HttpRequest request) const {
  net::add_bearer(request, access_token);
  auto response = client.send(request);
  if (!response) return http_error(response.error());
  return response;
}

void AuthorizedClient::send_in_window(size_t count, const net::RequestMaker& make,
                                      const net::ResponseTaker& take) const {
  std::set<size_t> unmade;
  auto authorized = [&](size_t i) {
    auto request = make(i);
    if (request) {
      net::add_bearer(*request, access_token);
    } else {
      unmade.insert(i);
    }
    return request;
  };
  auto taken = [&](size_t i, Result<net::HttpResponse> answer) {
    if (!answer && unmade.erase(i) == 0) answer = http_error(answer.error());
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
