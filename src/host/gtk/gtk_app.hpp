// The GTK host: GTK 3 windows with WebKitGTK web views, the page bridge, desktop notifications, the tray
// icon, single instance and deep links, the event loop, exit and restart. The run routine fills an
// AppBuilder, builds the application and runs it; the program then sees the desktop only through the
// Host interface (host/host.hpp) and the callbacks of host/events.hpp.
//
// Single instance: the build first claims the instance lock named after the application identifier
// (platform/instance_lock.hpp), which works with or without a session bus. When another instance holds
// it, the build hands this launch's argument list and working folder to that instance and ends the
// process with the exit status the instance answers (0), before it opens a display: no display is
// needed and no window is created. Only the instance that holds the lock opens a display; without one
// it logs that it cannot and ends with exit code 1. It then also registers the identifier on the D-Bus
// session bus; should another instance own it there (one that holds no lock here, as with another
// runtime folder), the launch is forwarded to that one over the bus the same way. Either way the
// running instance first hands the arguments to the deep-link service (host/deep_link.hpp), then calls
// the second-instance handler, both on its main thread.
//
// The page bridge: the configured scripts are injected at document start into the top frame of every
// window. The page posts {callback, cmd, args} as JSON text; the host pairs it with the window's label
// and the URL of the page the window has committed (never anything the message claims), hands it to the
// invoke handler, and answers the page's callback exactly once through
// `window.__TULVIK_INTERNALS__.answer`. An answer for a page that has since been replaced is dropped.
// Only the top frame can post: the message channel lives in a script world of the host's own that only
// the top frame's bridge relay reaches, so an embedded frame of another site cannot invoke anything.
//
// The program's own content is served under kOwnContentOrigin from `AppConfig::assets`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dispatch.hpp"
#include "host/command_router.hpp"
#include "host/events.hpp"
#include "host/host.hpp"
#include "support/result.hpp"

namespace tulvik::gtk {

// The program's own content is served under this scheme, at kOwnContentOrigin; a page there calls from
// the local origin.
inline constexpr const char* kOwnContentScheme = "tulvik-app";
inline constexpr std::string_view kOwnContentOrigin = "tulvik-app://localhost";

// Handles one call of a page: runs the access check and routes it (host/command_router.hpp); answers
// through the invocation.
using InvokeHandler = std::function<void(Host&, HostServices&, const CallOrigin&, Invocation)>;

// An image of four bytes a pixel (RGBA), rows top to bottom; the bytes stay the caller's.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::span<const uint8_t> rgba;
};

struct AppConfig {
  std::string name;                    // product name, e.g. "Tulvik" (the notifications' sender)
  std::string identifier;              // application id, e.g. "com.tulvikai.desktop"
  std::vector<WindowSpec> windows;     // created at start, in order; the first is the main window
  std::vector<std::string> scripts;    // injected at document start into every window, in order
  std::map<std::string, std::string> assets;  // own content: path ("/index.html") to bytes
  RgbaImage default_icon;              // the icon of every window
  std::vector<std::string> deep_link_schemes;  // the URL schemes of deep links, e.g. "tulvik"
};

class GtkHost;

// The built application.
class App {
 public:
  explicit App(std::unique_ptr<GtkHost> host);
  App(App&&) noexcept;
  ~App();

  Host& host();
  // Runs the event loop on the calling (main) thread: records a deep link of the command line as the
  // current one, calls the setup hook (ending the process when it fails), then delivers Ready, before
  // anything else is handled; on Host::exit delivers ExitRequested and Exit, then ends the process with
  // the exit code.
  [[noreturn]] void run(RunEventHandler on_run_event);

 private:
  std::unique_ptr<GtkHost> host_;
};

class AppBuilder {
 public:
  // The process's argument list, the program path first.
  void command_line(std::vector<std::string> args) { args_ = std::move(args); }
  void manage(AppState& state) { state_ = &state; }
  void on_second_instance(SecondInstanceHandler handler) { second_instance_ = std::move(handler); }
  void on_window_event(WindowEventHandler handler) { window_event_ = std::move(handler); }
  void setup(SetupHook hook) { setup_ = std::move(hook); }
  void invoke_handler(InvokeHandler handler) { invoke_ = std::move(handler); }

  // Claims the single instance (a second launch ends here, see above), initialises GTK, then WebKit
  // and the configured windows. Fails when the application data folder is unresolved or a window
  // cannot be created. Requires `manage` to have been called.
  Result<App> build(AppConfig config);

 private:
  std::vector<std::string> args_;
  AppState* state_ = nullptr;
  SecondInstanceHandler second_instance_;
  WindowEventHandler window_event_;
  SetupHook setup_;
  InvokeHandler invoke_;
};

}  // namespace tulvik::gtk
