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
  // The tokens are taken here, not in the tasks: whoever owns the state may end it as soon as it has
  // asked them to stop.
  std::stop_token stop = state.background.get_token();
  spawn("notes-sync", [&host, &state, stop] { notes_sync_loop(host, state, stop); });
  spawn("shared-sync", [&host, stop] { shared_sync_task(host, stop); });
  check_update_later(host, state);
  return {};
}

}  // namespace tulvik
