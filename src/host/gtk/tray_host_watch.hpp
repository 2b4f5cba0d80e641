// Whether a tray host is there to show the tray icon, and when that changes. A tray host is either a
// StatusNotifier watcher on the session bus (the name org.kde.StatusNotifierWatcher), with which the
// indicator registers its item, or an X11 system tray (the owner of the selection
// _NET_SYSTEM_TRAY_S<screen number> of the default screen), which takes the indicator's fallback icon.
// Both are watched from construction on: the bus name through the bus, the selection through XFixes.
// Main thread only.
#pragma once

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <functional>

namespace tulvik::gtk {

class TrayHostWatch {
 public:
  // Reads the current state at once; `on_change` is called on the main thread each time `present()`
  // turns.
  explicit TrayHostWatch(std::function<void(bool present)> on_change);
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  bool present() const { return watcher_ || x11_tray_; }

 private:
  void watch_bus();
  void watch_x11();
  // Records that `source` is now `owned`, and tells when that turns `present()`.
  void update(bool& source, bool owned);
  static GdkFilterReturn on_x11_event(GdkXEvent* event, GdkEvent*, gpointer self);

  std::function<void(bool)> on_change_;
  bool watcher_ = false;
  bool x11_tray_ = false;
  guint bus_watch_ = 0;
  unsigned long x11_selection_ = 0;  // the selection's atom; 0 when the display is not X11
  int xfixes_event_base_ = 0;
};

}  // namespace tulvik::gtk
