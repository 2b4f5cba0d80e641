// The host's tray icons, by id, and its watch of tray hosts, which starts on first use. Main thread
// only.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "host/gtk/main_queue.hpp"
#include "host/gtk/tray_host_watch.hpp"
#include "host/gtk/tray_icon.hpp"
#include "host/host.hpp"

namespace tulvik::gtk {

class TrayIcons {
 public:
  // `host` is handed to the handlers; the icons' images are written into `icon_dir`.
  TrayIcons(Host& host, const MainQueue& main, std::filesystem::path icon_dir);

  // See Host::create_tray_icon, has_tray_host and on_tray_host_change.
  Result<void> create(TrayIconSpec spec);
  bool has_tray_host();
  void on_tray_host_change(TrayHostHandler handler);

 private:
  TrayHostWatch& watch();

  Host& host_;
  const MainQueue& main_;
  const std::filesystem::path icon_dir_;
  std::map<std::string, std::unique_ptr<TrayIcon>, std::less<>> icons_;
  std::unique_ptr<TrayHostWatch> watch_;
  TrayHostHandler handler_;
};

}  // namespace tulvik::gtk
