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
#include <vector>

#include <nlohmann/json.hpp>

#include "host/settings.hpp"
#include "support/png.hpp"
#include "support/result.hpp"

namespace tulvik {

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
  // A path of the program's own content shown in place of the web view's error text when a load of the
  // origin of `url` gets no answer (no network, name resolution, TLS, refused, timed out); the window then
  // loads that address again by itself. Empty: the web view's error text.
  std::string unreachable_page;
};

enum class WindowAction { Show, Hide, Unminimize, Focus };

// One entry of a menu that the program builds: an item that can be chosen (when enabled), a separator,
// or a submenu holding entries of its own. Separators have no id and are never chosen; ids of items
// and submenus are the program's own texts.
struct MenuEntry {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  bool enabled = true;
  std::vector<MenuEntry> entries;  // a submenu's entries, top to bottom
};

class Host;

// Called on the main thread with the id of the chosen menu item.
using MenuEventHandler = std::function<void(Host&, std::string_view id)>;

// The icon in the notification area and its menu.
struct TrayIconSpec {
  std::string id;
  std::string tooltip;
  Image icon;
  std::vector<MenuEntry> menu;  // top to bottom
  bool menu_on_left_click = true;  // a left click opens the menu as a right click does
  MenuEventHandler on_menu_event;
};

// Called on the main thread each time a tray host appears (true) or the last one goes away (false).
using TrayHostHandler = std::function<void(Host&, bool present)>;

// Called on the main thread for every open-URL event of the deep-link service, with the event's payload:
// the JSON text of an array of URL texts.
using OpenUrlHandler = std::function<void(Host&, std::string_view payload)>;

class Host {
 public:
  virtual ~Host() = default;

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

  // Builds the tray icon with its menu and shows it; the host keeps it until the program ends. Main
  // thread only. Fails when the host refuses an entry (an item or submenu without an id, two entries
  // with one id), the image (its size does not match its pixels, or it cannot be handed to the tray) or
  // the icon (a second one with the same id).
  virtual Result<void> create_tray_icon(TrayIconSpec spec) = 0;

  // Whether a tray host is there to show tray icons. Without one, an icon is built all the same, but
  // nobody sees it; it shows up when a tray host appears. Main thread only.
  virtual bool has_tray_host() = 0;
  // Installs the handler of tray hosts appearing and going away, replacing an earlier one. Main thread
  // only.
  virtual void on_tray_host_change(TrayHostHandler handler) = 0;

  // Installs the deep-link service's handler for opened URLs, replacing an earlier one. Main thread only.
  // The service raises the event for a second launch whose arguments are the program path and one URL
  // of a deep-link scheme, before the second-launch callback runs (host/deep_link.hpp).
  virtual void on_open_url(OpenUrlHandler handler) = 0;

  // Ends the event loop with `code`: the run-event callback first sees exit-requested, then exit.
  virtual void exit(int code) = 0;

  // Starts a new instance from the program file at the path this process was started from (as that
  // file is now) with this process's arguments, and then ends this process at once with exit code 0,
  // without exit events (its children's trees are stopped, see platform::end_this_program). Returns
  // only when the new instance could not be started, with the error
  // ("restart failed: …"); this process then runs on.
  virtual Error restart() = 0;

  // The application-data folder (roaming data + the application identifier) and the resource folder.
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  virtual Result<std::filesystem::path> resource_dir() = 0;

  // Runs `fn` on the main thread, after the current callback returns.
  virtual void post_to_main(std::function<void()> fn) = 0;

  // The program's settings, fixed before the host is built.
  virtual const Settings& settings() = 0;

 protected:
  virtual Result<void> emit_checked(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

bool is_valid_event_name(std::string_view name);

// What every host checks before it builds a tray icon (see Host::create_tray_icon): ids of items and
// submenus present and unique within the menu, and an image whose pixels match its size.
Result<void> check_tray_icon(const TrayIconSpec& spec);

}  // namespace tulvik
