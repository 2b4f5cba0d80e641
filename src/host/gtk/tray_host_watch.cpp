/*
 * Keeps one flag for the watcher's bus name and one for the X11 tray selection, and calls back
 * when the two together turn. The constructor reads both states directly and subscribes to
 * changes, without calling back itself. Later reports from the bus and from XFixes all go through
 * update(), which compares present() before and after. The destructor unhooks both, as their
 * callbacks hold a bare pointer to this object.
 */
#include "host/gtk/tray_host_watch.hpp"

#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>

#include <string>

#include <fmt/format.h>

namespace tulvik::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Whether `name` has an owner on the bus right now.
bool has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // A failed call counts as no owner.
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

}  // namespace

TrayHostWatch::TrayHostWatch(std::function<void(bool present)> on_change) : on_change_(std::move(on_change)) {
  watch_bus();
  watch_x11();
}

TrayHostWatch::~TrayHostWatch() {
  if (bus_watch_ != 0) g_bus_unwatch_name(bus_watch_);
  // A nonzero atom also tells that watch_x11() went on to install the filter.
  if (x11_selection_ != 0) gdk_window_remove_filter(nullptr, on_x11_event, this);
}

void TrayHostWatch::watch_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;  // no session bus: no watcher either
  // The watch reports the name's state once the loop turns and then each change; asked directly here,
  // the state is known before that.
  watcher_ = has_owner(bus, kWatcherName);
  // The first report normally repeats the value just read, so update() finds present() unchanged
  // and stays silent.
  bus_watch_ = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        auto* watch = static_cast<TrayHostWatch*>(self);
        watch->update(watch->watcher_, true);
      },
      +[](GDBusConnection*, const gchar*, gpointer self) {
        auto* watch = static_cast<TrayHostWatch*>(self);
        watch->update(watch->watcher_, false);
      },
      this, nullptr);
  g_object_unref(bus);
}

void TrayHostWatch::watch_x11() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  int error_base = 0;
  // Without XFixes no change of owner would be reported, so x11_tray_ then stays false.
  if (!XFixesQueryExtension(xdisplay, &xfixes_event_base_, &error_base)) return;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
  x11_selection_ = gdk_x11_get_xatom_by_name_for_display(display, name.c_str());
  // Changes are asked for before the owner is read, so that none falls between the two.
  XFixesSelectSelectionInput(xdisplay, gdk_x11_window_get_xid(gdk_screen_get_root_window(screen)), x11_selection_,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // A null window lets the filter see the X events of all windows, hence the type and selection
  // checks in on_x11_event().
  gdk_window_add_filter(nullptr, on_x11_event, this);
  x11_tray_ = XGetSelectionOwner(xdisplay, x11_selection_) != None;
}

// `source` is watcher_ or x11_tray_ itself, so present() has to be read before the assignment.
// With watcher_ true, an X11 tray that appears leaves present() true and nothing is told.
void TrayHostWatch::update(bool& source, bool owned) {
  bool before = present();
  source = owned;
  if (present() != before && on_change_) on_change_(present());
}

GdkFilterReturn TrayHostWatch::on_x11_event(GdkXEvent* event, GdkEvent*, gpointer self) {
  auto* watch = static_cast<TrayHostWatch*>(self);
  auto* xevent = static_cast<XEvent*>(event);
  if (xevent->type == watch->xfixes_event_base_ + XFixesSelectionNotify) {
    auto* notify = reinterpret_cast<XFixesSelectionNotifyEvent*>(xevent);
    // An owner of None means that the tray gave up the selection or went away.
    if (notify->selection == watch->x11_selection_) watch->update(watch->x11_tray_, notify->owner != None);
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace tulvik::gtk
