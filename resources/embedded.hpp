// Files compiled into the program (see resources/CMakeLists.txt).
#pragma once

#include <span>

namespace tulvik::resources {

// The program's own pages, Brotli-compressed: the placeholder "/index.html", and "/unreachable.html",
// which the main window shows when its web service cannot be reached.
std::span<const unsigned char> index_html_br();
std::span<const unsigned char> unreachable_html_br();

// The tray icon: a 64 by 64 RGBA PNG (resources/embed/tray_icon.png).
std::span<const unsigned char> tray_icon_png();

// The host's script interfaces (resources/host-scripts/), injected into every page.
std::span<const unsigned char> host_script_core_js();
std::span<const unsigned char> host_script_deep_link_js();
std::span<const unsigned char> host_script_dialog_js();
std::span<const unsigned char> host_script_fs_js();
std::span<const unsigned char> host_script_http_js();
std::span<const unsigned char> host_script_notification_js();
std::span<const unsigned char> host_script_opener_js();
std::span<const unsigned char> host_script_os_js();
std::span<const unsigned char> host_script_process_js();
std::span<const unsigned char> host_script_shell_js();
std::span<const unsigned char> host_script_store_js();
std::span<const unsigned char> host_script_updater_js();

}  // namespace tulvik::resources
