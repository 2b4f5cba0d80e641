// What the host tells the program about its windows, its event loop and the origin of a page's call.
// The program's callbacks take these; they know nothing of the toolkit underneath.
#pragma once

#include <functional>
#include <string>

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
using SetupHook = std::function<void(Host&)>;

}  // namespace tulvik
