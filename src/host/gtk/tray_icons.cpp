/*
 * Checks each request before an icon is built, and keeps the icons alive in a map by id. The tray
 * host watch is made by whichever of has_tray_host() and on_tray_host_change() comes first, and
 * then shared.
 */
#include "host/gtk/tray_icons.hpp"

#include <fmt/format.h>

namespace tulvik::gtk {

TrayIcons::TrayIcons(Host& host, const MainQueue& main, std::filesystem::path icon_dir)
    : host_(host), main_(main), icon_dir_(std::move(icon_dir)) {}

Result<void> TrayIcons::create(TrayIconSpec spec) {
  if (!main_.on_main_thread()) return fail("the tray icon is built on the main thread");
  if (auto checked = check_tray_icon(spec); !checked) return checked;
  if (!spec.menu_on_left_click) return fail("the tray menu opens on a left click as on a right click");
  // Refused before TrayIcon::create(), which would overwrite the existing icon's image file.
  if (icons_.find(spec.id) != icons_.end()) return fail(fmt::format("a tray icon `{}` already exists", spec.id));
  // Copied because `spec` is moved from before the map needs the key.
  std::string id = spec.id;
  auto icon = TrayIcon::create(host_, std::move(spec), icon_dir_);
  if (!icon) return icon.take_error();
  icons_.emplace(std::move(id), std::move(*icon));
  return {};
}

TrayHostWatch& TrayIcons::watch() {
  if (!watch_) {
    // Reads handler_ at each change, so a handler set later takes effect on the same watch.
    watch_ = std::make_unique<TrayHostWatch>([this](bool present) {
      if (handler_) handler_(host_, present);
    });
  }
  return *watch_;
}

bool TrayIcons::has_tray_host() { return watch().present(); }

void TrayIcons::on_tray_host_change(TrayHostHandler handler) {
  watch();
  handler_ = std::move(handler);
}

}  // namespace tulvik::gtk
