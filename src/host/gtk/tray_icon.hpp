// One tray icon of the host: an Ayatana application indicator, which exports the icon as a
// StatusNotifierItem and its GTK menu over D-Bus (com.canonical.dbusmenu) where a tray host runs a
// StatusNotifierWatcher, and falls back to an X11 system-tray icon elsewhere. Either way a left click
// opens the menu as a right click does, and choosing an item calls the description's handler with its id.
// Main thread only.
//
// The indicator takes its image by icon name from a folder, so the image is written there as
// "<id>.png" first; the tooltip becomes the indicator's title (what tray hosts show on hovering) and
// the image's accessible description.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

#include "host/host.hpp"

typedef struct _AppIndicator AppIndicator;

namespace tulvik::gtk {

class TrayIcon {
 public:
  // Shows the icon. Fails when the image cannot be written into `icon_dir`.
  static Result<std::unique_ptr<TrayIcon>> create(Host& host, TrayIconSpec spec, const std::filesystem::path& icon_dir);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

 private:
  TrayIcon(Host& host, MenuEventHandler handler) : host_(host), handler_(std::move(handler)) {}
  GtkWidget* build_menu(const std::vector<MenuEntry>& entries);
  static void on_activate(GtkMenuItem* item, gpointer self);

  Host& host_;
  MenuEventHandler handler_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
};

}  // namespace tulvik::gtk
