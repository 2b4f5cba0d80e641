#include "features/shared_sync/shared_sync.hpp"

#include <memory>
#include <mutex>

#include "shared_sync_pull.hpp"
#include "shared_sync_push.hpp"
#include "features/account/web_api.hpp"
#include "features/journal/local_notes.hpp"
#include "platform/watcher.hpp"
#include "support/log.hpp"
#include "platform/runtime.hpp"

namespace tulvik {

namespace {

// The changes that the running watcher has recorded and not pushed yet, for every cycle of the process
// to leave alone, also one that the page starts; none until a watcher runs.
std::mutex watched_mutex;
std::shared_ptr<PendingChanges> watched;

std::shared_ptr<PendingChanges> watched_changes() {
  std::lock_guard lock(watched_mutex);
  return watched;
}

}  // namespace

Result<Answer> shared_sync_trigger(Host& host, AppState&, const CommandArgs&) {
  std::shared_ptr<PendingChanges> pending = watched_changes();
  auto count = run_shared_sync_cycle(host, {pending.get(), {}});
  if (!count) return count.take_error();
  return Answer(*count);
}

std::shared_ptr<PendingChanges> start_shared_watcher(Host& host, Millis quiet, std::stop_token stop) {
  auto root = resolve_shared_root();
  if (!root) return nullptr;
  auto pending = std::make_shared<PendingChanges>();
  auto watcher = platform::FsWatcher::create(
      [pending](const Result<platform::FsEvent>& outcome) { on_shared_fs_event(*pending, outcome); });
  if (!watcher) return nullptr;
  if (!(*watcher)->watch_recursive(*root)) return nullptr;
  // The push task holds the watcher, which ends with it.
  std::shared_ptr<platform::FsWatcher> held = std::move(*watcher);
  spawn("shared-push", [&host, quiet, pending, held, stop] { shared_push_task(host, quiet, pending, stop); });
  {
    std::lock_guard lock(watched_mutex);
    watched = pending;
  }
  log_line("[shared-sync] fs watcher started");
  return pending;
}

void shared_sync_task(Host& host, const Timing& timing, std::stop_token stop) {
  if (!sleep_for(timing.shared_sync_first, stop)) return;
  std::shared_ptr<PendingChanges> pending;  // set once the watcher runs
  do {
    auto count = run_shared_sync_cycle(host, {pending.get(), {}});
    if (!count) {
      Error error = count.take_error();
      if (!is_no_session(error)) logf("[shared-sync] cycle failed: {}", error.text);
    } else if (*count > 0) {
      logf("[shared-sync] cycle ok: {} files downloaded", *count);
    }
    if (!pending) pending = start_shared_watcher(host, timing.shared_push_quiet, stop);
  } while (sleep_for(timing.shared_sync_interval, stop));
}

}  // namespace tulvik
