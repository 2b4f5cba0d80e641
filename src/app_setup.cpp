/*
 * Runs the start-up steps in order, from the process-id file to the update check. A tray that
 * cannot be built ends setup before the handlers and tasks.
 */
#include "app.hpp"

#include "commands/shared_sync.hpp"
#include "commands/sync.hpp"
#include "host/host.hpp"
#include "lifecycle.hpp"
#include "second_launch.hpp"
#include "support/runtime.hpp"
#include "tray.hpp"
#include "updater/update_check.hpp"

namespace tulvik {

Result<void> setup_app(Host& host) {
  write_pid_file();
  if (Result<void> tray = build_tray(host); !tray) return tray;
  watch_tray_host(host);
  host.on_open_url(handle_deep_link_urls);
  // Both sync tasks hold the host by reference, so it must outlive them.
  spawn("notes-sync", [&host] { notes_sync_loop(host); });
  spawn("shared-sync", [&host] { shared_sync_task(host); });
  check_update_later(host);
  return {};
}

}  // namespace tulvik
