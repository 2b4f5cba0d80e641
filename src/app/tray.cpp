/*
 * Builds the tray icon and its menu and turns a chosen entry's id into an action. The id is looked
 * up in kTrayRows, and the row found tells act what to do and with which path or feature. Work
 * such as the chat window, feature switches and voice control goes to tasks, while showing the
 * window, quitting and opening pages happen on the calling thread. A new menu entry needs an id in
 * tray_menu and a row with the same id, or choosing it does nothing.
 */
#include "app/tray.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "features/chat/chat.hpp"
#include "features/embody/embody.hpp"
#include "features/voice/voice.hpp"
#include "config/build_settings.hpp"
#include "resources/embedded.hpp"
#include "support/log.hpp"
#include "support/png.hpp"
#include "platform/runtime.hpp"
#include "features/updater/update_check.hpp"

namespace tulvik {

namespace {

constexpr std::string_view kMainWindow = "main";

enum class Act {
  ShowMain,
  Quit,
  OpenPage,           // `path` with `extra`
  OpenChat,
  CheckUpdate,
  Switch,             // `feature` to `on`
  EnableIfInstalled,  // `feature` on when installed, else the install page `path` with `extra`
  VoiceToggle,
  VoiceCancel,
};

// The act decides which other fields count: path and extra are read when a page is opened, feature
// and on when a feature is switched. In the remaining rows the defaults, such as Feet, have no
// meaning.
struct TrayRow {
  std::string_view id;
  Act act;
  std::string_view path = {};
  std::string_view extra = {};
  EmbodyFeature feature = EmbodyFeature::Feet;
  bool on = false;
};

// The ids in matching order: by length, then in this order within a length.
constexpr std::array<TrayRow, 24> kTrayRows{{
    {"tray_open", Act::ShowMain},
    {"tray_quit", Act::Quit},
    {"tray_about", Act::OpenPage, "/about"},
    {"tray_open_web", Act::OpenPage, "/me"},
    {"tray_open_chat", Act::OpenChat},
    {"tray_open_wiki", Act::OpenPage, "/wiki"},
    {"tray_ears_enable", Act::EnableIfInstalled, "/embody/install", "embody=ears", EmbodyFeature::Ears, true},
    {"tray_eyes_enable", Act::EnableIfInstalled, "/embody/install", "embody=eyes", EmbodyFeature::Eyes, true},
    {"tray_feet_enable", Act::Switch, {}, {}, EmbodyFeature::Feet, true},
    {"tray_ears_disable", Act::Switch, {}, {}, EmbodyFeature::Ears, false},
    {"tray_eyes_disable", Act::Switch, {}, {}, EmbodyFeature::Eyes, false},
    {"tray_feet_disable", Act::Switch, {}, {}, EmbodyFeature::Feet, false},
    {"tray_voice_toggle", Act::VoiceToggle},
    {"tray_voice_cancel", Act::VoiceCancel},
    {"tray_check_update", Act::CheckUpdate},
    {"tray_open_schedule", Act::OpenPage, "/me", "focus=today"},
    {"tray_open_meetings", Act::OpenPage, "/meetings"},
    {"tray_open_settings", Act::OpenPage, "/settings"},
    {"tray_ears_open_list", Act::OpenPage, "/meetings", "source=ears"},
    {"tray_eyes_open_apps", Act::OpenPage, "/diary", "source=eyes"},
    {"tray_eyes_open_diary", Act::OpenPage, "/diary", "focus=today&source=eyes"},
    {"tray_voice_open_dict", Act::OpenPage, "/me/voice", "source=voice"},
    {"tray_ears_open_latest", Act::OpenPage, "/meetings", "source=ears"},
    {"tray_feet_open_shared", Act::OpenPage, "/projects", "scope=shared&source=feet"},
}};

// These names serve both the installed check and the log lines. The return after the switch is
// reached only by a value outside the enumeration.
std::string_view feature_name(EmbodyFeature feature) {
  switch (feature) {
    case EmbodyFeature::Ears:
      return "ears";
    case EmbodyFeature::Eyes:
      return "eyes";
    case EmbodyFeature::Feet:
      return "feet";
  }
  return "";
}

MenuEntry item(std::string id, std::string label, bool enabled = true) {
  return {MenuEntry::Kind::Item, std::move(id), std::move(label), enabled, {}};
}

MenuEntry separator() { return {MenuEntry::Kind::Separator}; }

void show_main_window(Host& host) {
  if (!host.has_window(kMainWindow)) return;
  for (WindowAction action : {WindowAction::Show, WindowAction::Unminimize, WindowAction::Focus}) {
    (void)host.window_action(kMainWindow, action);  // a window that cannot be raised stays as it is
  }
}

// Without a tray host a hidden window could not be reached from the icon, so this is the fallback
// both for start-up and for a later loss.
void show_without_tray(Host& host) {
  log_line("[tray] no tray host; showing the main window");
  show_main_window(host);
}

void open_page(Host& host, const TrayRow& row) { (void)host.open_url(tray_web_url(row.path, row.extra)); }

// The feature and the flag are copied into the task, but the host is held by reference and has to
// outlive it.
void start_switch(Host& host, EmbodyFeature feature, bool on) {
  run_task("tray-embody", [&host, feature, on] { tray_set_embody(host, feature, on); });
}

void act(Host& host, AppState& state, const TrayRow& row) {
  switch (row.act) {
    case Act::ShowMain:
      show_main_window(host);
      break;
    case Act::Quit:
      host.exit(0);
      break;
    case Act::OpenPage:
      open_page(host, row);
      break;
    case Act::OpenChat:
      run_task("tray-chat", [&host, &state] { open_chat_window_from_tray(host, state); });
      break;
    case Act::CheckUpdate:
      check_update_later(host, state);
      break;
    case Act::Switch:
      start_switch(host, row.feature, row.on);
      break;
    case Act::EnableIfInstalled:
      // The check runs before any task starts, so the caller waits for it. For tray_ears_enable,
      // an installed feature is switched on; otherwise the page
      // "/embody/install?source=tray&embody=ears" opens under the base URL.
      if (is_embody_feature_installed(feature_name(row.feature))) {
        start_switch(host, row.feature, row.on);
      } else {
        open_page(host, row);
      }
      break;
    case Act::VoiceToggle:
      // The settings are copied into the task, so it does not depend on the host after the start.
      run_task("tray-voice", [settings = host.settings()] { tray_toggle_voice(settings); });
      break;
    case Act::VoiceCancel:
      run_task("tray-voice", [settings = host.settings()] { tray_cancel_voice(settings); });
      break;
  }
}

}  // namespace

std::vector<MenuEntry> tray_menu() {
  // The placeholder is disabled and has no row in kTrayRows, so its id would do nothing even if it
  // were delivered.
  MenuEntry meetings = build_meetings_submenu({
      item("tray_meeting_placeholder", "(録音履歴 は Stage 9.2 で 表示)", false),
      separator(),
      item("tray_open_meetings", "一覧 を 見る"),
  });
  return {
      item("tray_open", "💬 Main Window を開く"),
      item("tray_open_web", "🌐 Web UI を開く"),
      separator(),
      item("tray_open_schedule", "📅 今日のスケジュールを見る"),
      std::move(meetings),
      item("tray_open_chat", "💬 チャット窓を開く (β)"),
      item("tray_open_wiki", "🔍 知識ベースを検索"),
      separator(),
      item("tray_open_settings", "⚙️ 設定・BYOK・出力先..."),
      item("tray_check_update", "🔄 アップデート を 確認"),
      item("tray_about", "ℹ️ Tulvik について (バージョン情報)"),
      separator(),
      item("tray_quit", "🚪 Tulvik を 終了"),
  };
}

MenuEntry build_meetings_submenu(std::vector<MenuEntry> entries) {
  return {MenuEntry::Kind::Submenu, "tray_meetings_submenu", "📝 直近の議事録", true, std::move(entries)};
}

Result<void> build_tray(Host& host, AppState& state) {
  std::vector<MenuEntry> menu = tray_menu();
  // The image is decoded before the host is called, so a decoding error returns with no icon
  // created. The menu handler given to the host holds state by reference, so state must live as
  // long as the icon can deliver events.
  Result<Image> icon = decode_png(resources::tray_icon_png());
  if (!icon) return icon.take_error();
  return host.create_tray_icon(TrayIconSpec{
      .id = "tulvik-main-tray",
      .tooltip = "Tulvik",
      .icon = std::move(*icon),
      .menu = std::move(menu),
      .menu_on_left_click = true,
      .on_menu_event = [&state](Host& tray_host, std::string_view id) { handle_tray_menu_event(tray_host, state, id); },
  });
}

void watch_tray_host(Host& host) {
  // The handler is registered before the present state is tested, so a tray host lost after the
  // test is still noticed. A host that appears needs no action here.
  host.on_tray_host_change([](Host& host, bool present) {
    if (!present) show_without_tray(host);
  });
  if (!host.has_tray_host()) show_without_tray(host);
}

void handle_tray_menu_event(Host& host, AppState& state, std::string_view id) {
  // The match is on the whole id and an unknown one is ignored. The search takes the first
  // matching row, so ids must stay unique.
  auto row = std::find_if(kTrayRows.begin(), kTrayRows.end(), [id](const TrayRow& r) { return r.id == id; });
  if (row != kTrayRows.end()) act(host, state, *row);
}

// For "/me" and "focus=today" the result ends in "/me?source=tray&focus=today"; a path that
// already holds a query, such as "/a?b=1", gives "/a?b=1&source=tray". Path and extra must arrive
// already encoded.
std::string tray_web_url(std::string_view path, std::string_view extra) {
  std::string url = fmt::format("{}{}{}source=tray", config::kWebBaseUrl, path,
                                path.find('?') == std::string_view::npos ? "?" : "&");
  if (!extra.empty()) url += fmt::format("&{}", extra);
  return url;
}

void open_chat_window_from_tray(Host& host, AppState& state) {
  Result<void> opened = open_chat_window(host, state);
  if (!opened) logf("[tray] chat_window_open failed: {}", opened.error());
}

void tray_set_embody(Host& host, EmbodyFeature feature, bool on) {
  EmbodyPatch patch;
  // Refers to the one flag of the patch to be set; the other two stay empty, which is different
  // from holding false. Switching the eyes off sets eyes_enabled to false, and a failure is logged
  // as "eyes_disable".
  std::optional<bool>& flag = feature == EmbodyFeature::Ears   ? patch.ears_enabled
                              : feature == EmbodyFeature::Eyes ? patch.eyes_enabled
                                                               : patch.feet_enabled;
  flag = on;
  Result<EmbodyStatus> status = set_embody_status(host, patch);
  if (!status) logf("[tray] {}_{} failed: {}", feature_name(feature), on ? "enable" : "disable", status.error());
}

}  // namespace tulvik
