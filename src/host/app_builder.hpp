// Building and running the application on the desktop host. The run routine fills an AppBuilder, builds
// the application and runs it; the program then sees the desktop only through the Host interface
// (host/host.hpp), the callbacks of host/events.hpp and the invoke handler (host/invocation.hpp). The
// host that the program is linked with implements `AppBuilder::build` (host/gtk/ on Linux).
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
// window. The host pairs each call of a page with the window's label and the URL of the page the window
// has committed (never anything the message claims), hands it to the invoke handler, and answers the
// page's callback exactly once. An answer for a page that has since been replaced is dropped. Only the
// top frame can call: an embedded frame of another site cannot invoke anything.
//
// The program's own content is served under kOwnContentOrigin from `HostConfig::assets`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/events.hpp"
#include "host/host.hpp"
#include "host/invocation.hpp"
#include "support/result.hpp"

namespace tulvik {

// The program's own content is served under this scheme, at kOwnContentOrigin; a page there calls from
// the local origin.
inline constexpr const char* kOwnContentScheme = "tulvik-app";
inline constexpr std::string_view kOwnContentOrigin = "tulvik-app://localhost";

// An image of four bytes a pixel (RGBA), rows top to bottom; the bytes stay the caller's.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::span<const uint8_t> rgba;
};

// What the host needs to know of the application.
struct HostConfig {
  std::string name;                    // product name, e.g. "Tulvik" (the notifications' sender)
  std::string identifier;              // application id, e.g. "com.tulvikai.desktop"
  std::vector<WindowSpec> windows;     // created at start, in order; the first is the main window
  std::vector<std::string> scripts;    // injected at document start into every window, in order
  std::map<std::string, std::string> assets;  // own content: path ("/index.html") to bytes
  RgbaImage default_icon;              // the icon of every window
  std::vector<std::string> deep_link_schemes;  // the URL schemes of deep links, e.g. "tulvik"
  Settings settings;                           // answered by Host::settings
};

// The built application; its inside is the host implementation's own.
class App {
 public:
  struct Impl;
  explicit App(std::unique_ptr<Impl> impl);
  App(App&&) noexcept;
  ~App();

  Host& host();
  // Runs the event loop on the calling (main) thread: records a deep link of the command line as the
  // current one, calls the setup hook (ending the process when it fails), then delivers Ready, before
  // anything else is handled; on Host::exit delivers ExitRequested and Exit, then ends the process with
  // the exit code.
  [[noreturn]] void run(RunEventHandler on_run_event);

 private:
  std::unique_ptr<Impl> impl_;
};

class AppBuilder {
 public:
  // The process's argument list, the program path first.
  void command_line(std::vector<std::string> args) { args_ = std::move(args); }
  void on_second_instance(SecondInstanceHandler handler) { second_instance_ = std::move(handler); }
  void on_window_event(WindowEventHandler handler) { window_event_ = std::move(handler); }
  void setup(SetupHook hook) { setup_ = std::move(hook); }
  void invoke_handler(InvokeHandler handler) { invoke_ = std::move(handler); }

  // Claims the single instance (a second launch ends here, see above), then opens the display and
  // creates the configured windows. Fails when the application data folder is unresolved or a window
  // cannot be created.
  Result<App> build(HostConfig config);

 private:
  std::vector<std::string> args_;
  SecondInstanceHandler second_instance_;
  WindowEventHandler window_event_;
  SetupHook setup_;
  InvokeHandler invoke_;
};

}  // namespace tulvik
