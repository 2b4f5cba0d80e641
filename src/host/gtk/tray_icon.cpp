/*
 * Turns a description into a shown indicator: the image goes to disk first, then the menu is
 * built, then the indicator is pointed at both. Each choosable item carries its id as object data,
 * which on_activate() reads back and hands to the handler along with the host. The items keep a
 * bare pointer to the TrayIcon for this, so it stays at one address behind a unique_ptr.
 */
#include "host/gtk/tray_icon.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <system_error>

#include <fmt/format.h>

namespace tulvik::gtk {
namespace fs = std::filesystem;

namespace {

constexpr const char* kIdKey = "tulvik-menu-id";

Result<void> write_icon(const Image& image, const fs::path& file) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return fail(fmt::format("cannot create {}: {}", file.parent_path().string(), error.message()));
  // The pixbuf borrows the pixels without copying them, so `image` must outlive it. Rows are
  // packed RGBA, 4 bytes a pixel: a width of 32 gives a stride of 128.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                               image.height, image.width * 4, nullptr, nullptr);
  GError* failure = nullptr;
  bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &failure, nullptr);
  g_object_unref(pixbuf);
  if (saved) return {};
  Error text = fail(fmt::format("cannot write {}: {}", file.string(), failure->message));
  g_error_free(failure);
  return text;
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(Host& host, TrayIconSpec spec, const fs::path& icon_dir) {
  // Written before anything is built, so a failure here leaves no menu or indicator behind.
  if (auto written = write_icon(spec.icon, icon_dir / (spec.id + ".png")); !written) return written.take_error();
  std::unique_ptr<TrayIcon> tray(new TrayIcon(host, std::move(spec.on_menu_event)));
  tray->menu_ = tray->build_menu(spec.menu);
  // A new menu's reference is floating; sinking it makes it ours, to be released in the
  // destructor.
  g_object_ref_sink(tray->menu_);
  gtk_widget_show_all(tray->menu_);

  // The id serves as both indicator id and icon name: `main` is looked up in icon_dir, where
  // main.png was just written.
  tray->indicator_ = app_indicator_new_with_path(spec.id.c_str(), spec.id.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  app_indicator_set_icon_full(tray->indicator_, spec.id.c_str(), spec.tooltip.c_str());
  app_indicator_set_title(tray->indicator_, spec.tooltip.c_str());
  app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  // A new indicator is passive, so it is made active last, once its image and menu are set.
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

TrayIcon::~TrayIcon() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) g_object_unref(menu_);
}

// Calls itself for submenus, so items at any depth report to the same TrayIcon. Separators and
// submenu headings get neither an id nor a signal.
GtkWidget* TrayIcon::build_menu(const std::vector<MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuEntry& entry : entries) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case MenuEntry::Kind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case MenuEntry::Kind::Item:
        item = gtk_menu_item_new_with_label(entry.label.c_str());
        // The item owns a copy of the id, as `entry` belongs to the description, which is gone
        // after create().
        g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
        break;
      case MenuEntry::Kind::Submenu:
        item = gtk_menu_item_new_with_label(entry.label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(entry.entries));
        break;
    }
    gtk_widget_set_sensitive(item, entry.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  return menu;
}

void TrayIcon::on_activate(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  if (tray->handler_ && id != nullptr) tray->handler_(tray->host_, id);
}

}  // namespace tulvik::gtk
