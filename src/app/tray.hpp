// The tray: its icon and menu, and what the menu's entries do.
//
// `build_tray` builds the icon "tulvik-main-tray" (tooltip "Tulvik", the bookmark image of
// resources/embed/tray_icon.png, decoded here) with its menu and hands it to the host, which keeps it
// until the program ends. The menu opens on a left click as on a right click.
//
// `handle_tray_menu_event` carries out a chosen entry on the main thread. It knows the ids that the menu
// can deliver and those of the ears, eyes, feet and voice features that no menu of this program holds;
// every other id does nothing. An entry shows the main window, quits (exit code 0), opens a page
// of the web service in the default browser (its failure is dropped) or starts one detached task (chat
// window, update check, feature switch, voice control) and returns without waiting for it. Only the
// "ears" and "eyes" switches wait, for their installed check (a `which` child), before they choose
// between the switch and the install page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/host.hpp"
#include "support/result.hpp"

namespace tulvik {

struct AppState;

enum class EmbodyFeature { Ears, Eyes, Feet };

// The tray menu, top to bottom.
std::vector<MenuEntry> tray_menu();

// The submenu "📝 直近の議事録" (id `tray_meetings_submenu`, enabled) holding `entries` in order.
MenuEntry build_meetings_submenu(std::vector<MenuEntry> entries);

// Builds the tray icon with its menu. Fails with the decoder's or the host's error.
Result<void> build_tray(Host& host, AppState& state);

// Nobody sees the icon while no tray host is there, so the main window is shown instead: at once when
// there is none, and each time the last one goes away, with the line "[tray] no tray host; showing the
// main window". (Closing the main window then ends the program, see lifecycle.hpp.)
void watch_tray_host(Host& host);

void handle_tray_menu_event(Host& host, AppState& state, std::string_view id);

// The web service base URL, `path`, "?" ("&" when `path` holds a "?"), "source=tray" and, when `extra`
// is not empty, "&" and `extra`; nothing is percent-encoded.
std::string tray_web_url(std::string_view path, std::string_view extra = {});

// Task bodies. Each runs to its end on the calling thread and logs its failure:
// "[tray] chat_window_open failed: {}"; "[tray] {feature}_{enable|disable} failed: {}" after a
// `set_embody_status` patch of that one flag.
void open_chat_window_from_tray(Host& host, AppState& state);
void tray_set_embody(Host& host, EmbodyFeature feature, bool on);

}  // namespace tulvik
