/*
 * Loads the stored session and, when its access token has 300 seconds or less to live, swaps it
 * for a refreshed one that is saved before it is handed back.
 */
#include "features/account/sync_session.hpp"

#include <chrono>

#include "features/account/web_api.hpp"
#include "support/log.hpp"
#include "support/rfc3339.hpp"

namespace tulvik {
namespace {

constexpr int64_t kRefreshMarginSeconds = 300;

int64_t unix_seconds_now() {
  return std::chrono::floor<std::chrono::seconds>(utc_now()).time_since_epoch().count();
}

}  // namespace

Result<StoredSession> load_session(Host& host) {
  auto stored = read_stored_session(host);
  if (!stored) return io_error(stored.error());
  if (!*stored) return web_error(ErrorKind::NotFound, {});
  return std::move(**stored);
}

// With the clock at 1000, an expiry of 1301 is returned as it is and one of 1300 is refreshed. A
// missing expiry counts as 0 and is refreshed too.
Result<StoredSession> ensure_fresh_session(Host& host, const net::HttpClient& client, StoredSession session) {
  // Remaining life above the margin, written so that no expiry can overflow.
  if (session.expires_at.value_or(0) > unix_seconds_now() + kRefreshMarginSeconds) return session;

  auto refreshed = refresh_session(client, session.refresh_token);
  if (!refreshed) return http_error(refreshed.error());
  StoredSession fresh = std::move(*refreshed);
  // Without these two lines, a response that lacks the fields would wipe them from the store.
  if (!fresh.user_id) fresh.user_id = std::move(session.user_id);
  if (!fresh.email) fresh.email = std::move(session.email);

  auto saved = save_session(host, fresh);
  if (!saved) return io_error(saved.error());
  log_line("[sync] refreshed access_token");
  return fresh;
}

}  // namespace tulvik
