/*
 * Turns window and run events into hiding, exiting and clean-up, and keeps the process-id file.
 * The writer and the remover both take the path from menubar_pid_path, so they act on the same
 * file. The state kept here is one flag for the first-close notice; the relay and the stop source
 * belong to AppState.
 */
#include "app/lifecycle.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "host/host.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "state/app_state.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace tulvik {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kTrayTitle = "Tulvik はトレイで動作中です";
constexpr std::string_view kTrayBody =
    "ウィンドウを閉じてもトレイに常駐します。タスクトレイのトゥルヴィクアイコンから再表示・終了できます。";

std::atomic<bool> first_close_notified{false};

// A file that is already gone (ENOENT) passes without a log line, since the exit steps can run
// twice.
void remove_pid_file() {
  auto path = menubar_pid_path();
  if (!path) return;
  if (std::remove(path->c_str()) == 0) {
    logf("[menubar-pid] removed {}", path->string());
  } else if (errno != ENOENT) {
    logf("[menubar-pid] remove failed for {}: {}", path->string(), os_error_text(errno));
  }
}

// A relay that has already ended counts as killed.
void kill_relay(AppState& state, Millis grace) {
  // The relay is taken out of the slot before the kill, so a second call finds null and returns.
  state.relay_child->with([grace](std::shared_ptr<platform::Child>& slot) {
    std::shared_ptr<platform::Child> relay = std::exchange(slot, nullptr);
    if (!relay) return;
    auto killed = relay->kill(grace);
    if (killed || relay->reaped()) {
      log_line("[channel] relay killed on app exit");
    } else {
      logf("[channel] relay kill failed (already dead?): {}", killed.error());
    }
  });
}

}  // namespace

std::optional<fs::path> menubar_pid_path() {
  auto base = platform::local_data_dir();
  if (!base) return std::nullopt;
  return *base / "tulvik" / "menubar.pid";
}

void write_pid_file() {
  auto path = menubar_pid_path();
  if (!path) {
    log_line("[menubar-pid] home dir unresolved; skipping pidfile write");
    return;
  }
  // A failure to create the folder ends the attempt before anything is written.
  if (path->has_parent_path()) {
    std::error_code error;
    fs::create_directories(path->parent_path(), error);
    if (error) {
      logf("[menubar-pid] create_dir_all failed for {}: {}", path->parent_path().string(),
           os_error_text(error.value()));
      return;
    }
  }
  std::string digits = std::to_string(platform::current_process_id());
  auto written = platform::write_file_atomic(*path, digits, fs::perms(0644));
  if (written) {
    logf("[menubar-pid] wrote pid={} to {}", digits, path->string());
  } else {
    logf("[menubar-pid] write failed for {}: {}", path->string(), written.error());
  }
}

void handle_window_event(Host& host, WindowEvent& event) {
  if (event.kind != WindowEventKind::CloseRequested || event.label != kMainWindow) return;
  // Set before the tray check, so the window stays open in both cases and the program ends through
  // host.exit rather than through the close.
  event.prevent_close = true;
  if (!host.has_tray_host()) {
    host.exit(0);
    return;
  }
  (void)host.window_action(event.label, WindowAction::Hide);
  // The exchange returns the old value: false on the first hide, true on later ones. The flag is
  // set before the notification is sent, so a failed one is not repeated.
  if (first_close_notified.exchange(true)) return;
  (void)host.notify(kTrayTitle, kTrayBody);
}

void handle_run_event(Host& host, AppState& state, RunEvent event) {
  if (event != RunEvent::ExitRequested && event != RunEvent::Exit) return;
  // Only asks the tasks to stop and does not wait for them to end.
  state.background.request_stop();
  remove_pid_file();
  kill_relay(state, host.settings().timing.child_stop_grace);
}

}  // namespace tulvik
