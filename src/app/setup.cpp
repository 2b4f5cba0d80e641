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
  // The tokens and the timing are taken here, not in the tasks: whoever owns the state and the host may
  // end them as soon as it has asked the tasks to stop.
  std::stop_token stop = state.background.get_token();
  const Timing& timing = host.settings().timing;
  spawn("notes-sync", [&host, &state, timing, stop] { notes_sync_loop(host, state, timing, stop); });
  spawn("shared-sync", [&host, timing, stop] { shared_sync_task(host, timing, stop); });
  check_update_later(host, state);
  return {};
}

}  // namespace tulvik
