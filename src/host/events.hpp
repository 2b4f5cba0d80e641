// What the host tells the program about its windows, its event loop and the origin of a page's call.
// The program's callbacks take these; they know nothing of the toolkit underneath.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace tulvik {

class Host;

enum class WindowEventKind {
  CloseRequested,  // the user asked to close the window; the callback may keep it open
  Destroyed,       // the window is gone
};

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  // Set by the callback on CloseRequested to keep the window: the close is then cancelled.
  bool prevent_close = false;
};

enum class RunEvent {
  Ready,          // the event loop is running and setup has run
  ExitRequested,  // the program has been asked to end
  Exit,           // the event loop is ending; the process exits right after the callback
};

// Where a page's invocation comes from. The host takes all of it from its own web view, never from the
// message the page sent.
struct CallOrigin {
  std::string window_label;
  std::string webview_label;
  bool local = false;  // the page is the program's own content served by the host
  std::string url;     // the page's URL
};

using WindowEventHandler = std::function<void(Host&, WindowEvent&)>;
using RunEventHandler = std::function<void(Host&, RunEvent)>;
// Runs once, on the main thread, before the event loop handles anything else. A failure is fatal: the
// host ends the process with "Failed to setup app: error encountered during setup hook: {error}".
using SetupHook = std::function<Result<void>(Host&)>;
// A second launch of the program: its argument list (the program path first) and working folder, on the
// main thread of the running instance. The second launch ends when this returns.
using SecondInstanceHandler =
    std::function<void(Host&, const std::vector<std::string>& args, const std::string& cwd)>;

}  // namespace tulvik
