// The host: everything the program asks of the desktop it runs on. The program reaches windows, the
// page, notifications, the opener, exit and restart, folders and the main thread only through this
// interface. Two implementations exist: the GTK host (src/host/gtk/) and the in-memory host of the tests.
//
// Threads: every method may be called from any thread unless it says otherwise; implementations post
// window and page work to the main thread themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace tulvik {

struct AppState;

// A window the program asks the host to create.
struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  double width = 800;
  double height = 600;
  double min_width = 0;   // 0: no minimum
  double min_height = 0;
  bool visible = true;
  std::string user_agent;  // empty: the web view's own
};

enum class WindowAction { Show, Hide, Unminimize, Focus };

class Host {
 public:
  virtual ~Host() = default;

  // The managed application state, registered before the application was built.
  virtual AppState& state() = 0;

  // Sends `event` with `payload` to every window's listeners. Fails for a name that holds anything but
  // ASCII letters, digits, "-", "/", ":" and "_" (or is empty). The payload's object members keep the
  // order in which they were written.
  Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload);

  // Windows, found by label.
  virtual bool has_window(std::string_view label) = 0;
  virtual Result<void> window_action(std::string_view label, WindowAction action) = 0;
  virtual Result<void> create_window(const WindowSpec& spec) = 0;

  // Opens a URL with the user's default program.
  virtual Result<void> open_url(std::string_view url) = 0;

  // Shows a desktop notification.
  virtual Result<void> notify(std::string_view title, std::string_view body) = 0;

  // Ends the event loop with `code`: the run-event callback first sees exit-requested, then exit.
  virtual void exit(int code) = 0;

  // Starts a new instance with this process's command line and ends this process at once, without exit
  // events.
  [[noreturn]] virtual void restart() = 0;

  // The application-data folder (roaming data + the application identifier) and the resource folder.
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  virtual Result<std::filesystem::path> resource_dir() = 0;

  // Runs `fn` on the main thread, after the current callback returns.
  virtual void post_to_main(std::function<void()> fn) = 0;

 protected:
  virtual Result<void> emit_checked(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

bool is_valid_event_name(std::string_view name);

}  // namespace tulvik
