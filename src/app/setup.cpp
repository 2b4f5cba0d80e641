#include "app/app.hpp"

#include "features/shared_sync/shared_sync.hpp"
#include "features/journal/journal_sync.hpp"
#include "host/host.hpp"
#include "app/lifecycle.hpp"
#include "app/second_launch.hpp"
#include "platform/runtime.hpp"
#include "state/app_state.hpp"
#include "app/tray.hpp"
#include "features/updater/update_check.hpp"

namespace tulvik {

Result<void> setup_app(Host& host, AppState& state) {
  write_pid_file();
  if (Result<void> tray = build_tray(host, state); !tray) return tray;
  watch_tray_host(host);
  host.on_open_url(handle_deep_link_urls);
  spawn("notes-sync", [&host, &state] { notes_sync_loop(host, state, state.background.get_token()); });
  spawn("shared-sync", [&host, &state] { shared_sync_task(host, state.background.get_token()); });
  check_update_later(host, state);
  return {};
}

}  // namespace tulvik
