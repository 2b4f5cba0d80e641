// FakeHost: the in-memory host of the tests. It implements every Host method by recording the call, so
// a test can assert what the program asked of the desktop: events emitted, window actions, windows
// created, URLs opened, notifications shown, tray icons built, the deep-link handler, exit codes and
// restarts. A test chooses a tray menu item or raises an open-URL event through the recorded handlers.
//
// The window "main" exists from the start, hidden, as in the real host, and a tray host is there until
// a test takes it away (`set_tray_host`). Work posted to the main thread
// is queued and runs only when the test calls `run_posted()`. Every method is thread-safe; the `wait_*`
// helpers block until something recorded by another thread (a task) shows up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "host/host.hpp"
#include "state/app_state.hpp"

namespace tulvik::testing {

struct EmittedEvent {
  std::string name;
  nlohmann::json payload;
  std::string payload_text;  // compact JSON, members in the order the program wrote them
};

struct WindowCall {
  std::string label;
  WindowAction action;
};

struct ShownNotification {
  std::string title;
  std::string body;
};

// Thrown by a successful `restart()`, which must not return; a test catches it with EXPECT_THROW.
struct Restarted {};

// The answer of one invocation made through `FakeHost::invoke`.
class PendingReply {
 public:
  // Blocks until the invocation is answered (or a generous deadline passes: then nullopt).
  std::optional<Result<nlohmann::json>> wait(std::chrono::seconds deadline = std::chrono::seconds(30));
  bool answered() const;
  // How many times the reply's sender was called (a correct program: at most once).
  int answer_count() const;
  // The successful answer as compact JSON text, members in the order the program wrote them.
  std::string answer_text() const;

 private:
  friend class FakeHost;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Result<nlohmann::json>> answer_;
  std::string answer_text_;
  int count_ = 0;
};

class FakeHost : public Host {
 public:
  FakeHost();
  // Asks the background tasks started on `state` to stop, so that none of them outlives it.
  ~FakeHost() override;

  // Host
  bool has_window(std::string_view label) override;
  Result<void> window_action(std::string_view label, WindowAction action) override;
  Result<void> create_window(const WindowSpec& spec) override;
  Result<void> open_url(std::string_view url) override;
  Result<void> notify(std::string_view title, std::string_view body) override;
  Result<void> create_tray_icon(TrayIconSpec spec) override;
  bool has_tray_host() override;
  void on_tray_host_change(TrayHostHandler handler) override;
  void on_open_url(OpenUrlHandler handler) override;
  void exit(int code) override;
  Error restart() override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> resource_dir() override;
  const Settings& settings() override { return configured; }
  void post_to_main(std::function<void()> fn) override;

  // Runs queued main-thread work, including work queued while it runs. Answers how many ran.
  int run_posted();

  // The program's state for the commands invoked through `invoke` (the real program keeps it beside the
  // host, which never sees it).
  AppState state;

  // What settings() answers: the build's defaults unless a test changes them before the code under test
  // runs.
  Settings configured;

  // Builds an invocation whose reply lands in the returned PendingReply.
  static std::pair<Invocation, std::shared_ptr<PendingReply>> make_invocation(std::string command,
                                                                              nlohmann::json args);
  // Hands the invocation to `dispatch_command`; a false result (unknown name) is answered the way the
  // real host does, "Command {} not found".
  std::shared_ptr<PendingReply> invoke(std::string command, nlohmann::json args = nlohmann::json::object());

  // Recorded calls, copied out under the lock.
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view name) const;
  std::vector<WindowCall> window_calls() const;
  std::vector<WindowSpec> created_windows() const;
  std::vector<std::string> opened_urls() const;
  std::vector<ShownNotification> notifications() const;
  std::vector<int> exit_codes() const;
  int restart_count() const;
  bool is_visible(std::string_view label) const;
  std::vector<TrayIconSpec> tray_icons() const;
  bool has_open_url_handler() const;

  // Calls the menu-event handler of the tray icon `tray_id` with `item_id`, as a click on the item would
  // (on the calling thread); false when there is no such icon.
  bool choose_tray_item(std::string_view tray_id, std::string_view item_id);
  // Calls the deep-link handler with `payload`; false when none is installed.
  bool open_urls(std::string_view payload);
  // A tray host appears or the last one goes away: calls the handler of tray hosts (on the calling
  // thread) when that changes whether there is one.
  void set_tray_host(bool present);

  // Blocks until at least `count` events named `name` were emitted; false when the deadline passes.
  bool wait_for_events(std::string_view name, size_t count,
                       std::chrono::seconds deadline = std::chrono::seconds(30));
  // Blocks until `exit` was called; false when the deadline passes.
  bool wait_for_exit(std::chrono::seconds deadline = std::chrono::seconds(30));

  // Failure injection: a non-empty text makes the call fail with it (the call is still recorded).
  void fail_emit(std::string text);
  void fail_window_actions(std::string text);
  void fail_open_url(std::string text);
  void fail_notify(std::string text);
  void fail_tray(std::string text);
  void fail_restart(std::string text);  // `restart()` then answers the error instead of throwing

  // Folders answered by app_data_dir() and resource_dir(); an empty path makes the call fail.
  void set_app_data_dir(std::filesystem::path dir);
  void set_resource_dir(std::filesystem::path dir);

  // Removes a window (e.g. to test code that must cope with a missing main window).
  void remove_window(std::string_view label);

 protected:
  Result<void> emit_checked(std::string_view event, const nlohmann::ordered_json& payload) override;

 private:
  static Result<void> outcome(const std::string& failure);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, bool, std::less<>> windows_;  // label -> visible
  std::vector<EmittedEvent> events_;
  std::vector<WindowCall> window_calls_;
  std::vector<WindowSpec> created_windows_;
  std::vector<std::string> opened_urls_;
  std::vector<ShownNotification> notifications_;
  std::vector<TrayIconSpec> tray_icons_;
  OpenUrlHandler open_url_handler_;
  bool tray_host_ = true;
  TrayHostHandler tray_host_handler_;
  std::vector<int> exit_codes_;
  int restarts_ = 0;
  std::string restart_failure_;
  std::vector<std::function<void()>> posted_;
  std::string emit_failure_;
  std::string window_failure_;
  std::string open_url_failure_;
  std::string notify_failure_;
  std::string tray_failure_;
  std::filesystem::path app_data_dir_;
  std::filesystem::path resource_dir_;
};

}  // namespace tulvik::testing
