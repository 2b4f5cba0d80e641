// The host's windows, found by label, and the calls of their pages.
//
// One table maps each label to its window. It is read and written under a lock, so that any thread can
// ask for a window; a label is taken as soon as a window is asked for, and the window is built on the
// main thread (posted there from another thread), its entry empty until then. The windows themselves
// are touched on the main thread only.
//
// A page's call (host/page_messages.hpp) goes to the invoke handler with the calling window's label and
// the URL of the page it has committed; the answer reaches the page only while the window is there.
#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/events.hpp"
#include "host/gtk/main_queue.hpp"
#include "host/gtk/web_window.hpp"
#include "host/host.hpp"
#include "host/invocation.hpp"

namespace tulvik::gtk {

class WindowSet {
 public:
  // `host` and `services` are handed to the handlers; `main` and `scripts` must outlive the set.
  WindowSet(Host& host, HostServices& services, MainQueue& main, const std::vector<std::string>& scripts,
            WindowEventHandler on_window_event, InvokeHandler invoke);
  WindowSet(const WindowSet&) = delete;
  WindowSet& operator=(const WindowSet&) = delete;

  // The web context of every window, given before the first window is asked for.
  void set_web_context(WebKitWebContext* context) { context_ = context; }

  // Any thread (see Host).
  bool has(std::string_view label);
  Result<void> act(std::string_view label, WindowAction action);
  Result<void> create(const WindowSpec& spec);

  // Main thread. Events are delivered to a window only while its page listens to them.
  void listen(std::string_view label, std::string_view event, int64_t handler);
  void unlisten(std::string_view label, std::string_view event, int64_t handler);
  void deliver_event(std::string_view event, const nlohmann::ordered_json& payload);

 private:
  friend class WebWindow;

  // Main thread: the built window of `label`, or null.
  WebWindow* find(std::string_view label);
  void build(const WindowSpec& spec);
  void apply_action(std::string_view label, WindowAction action);

  // Called by WebWindow on the main thread.
  MainQueue& main() { return main_; }
  void on_close_requested(WebWindow& window, bool* keep_open);
  void on_destroyed(const std::string& label);
  void on_page_call(WebWindow& window, std::string_view message, PageReply page_reply);

  Host& host_;
  HostServices& services_;
  MainQueue& main_;
  WebKitWebContext* context_ = nullptr;
  const std::vector<std::string>& scripts_;
  WindowEventHandler on_window_event_;
  InvokeHandler invoke_;

  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows_;  // null: not built yet
};

}  // namespace tulvik::gtk
