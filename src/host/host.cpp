/*
 * Checks what a host is given before it is used: an event's name ahead of `emit_checked`, and a
 * tray icon's pixels and menu ids. The first fault found comes back as an error text.
 */
#include "host/host.hpp"

#include <set>

#include <fmt/format.h>

namespace tulvik {

namespace {

// Walks the menu depth first with one id set for all levels, so an id inside a submenu also
// clashes with one outside it.
Result<void> check_entries(const std::vector<MenuEntry>& entries, std::set<std::string>& ids) {
  for (const MenuEntry& entry : entries) {
    if (entry.kind == MenuEntry::Kind::Separator) continue;
    if (entry.id.empty()) return fail(fmt::format("menu entry `{}` has no id", entry.label));
    if (!ids.insert(entry.id).second) return fail(fmt::format("menu id `{}` is used twice", entry.id));
    if (auto checked = check_entries(entry.entries, ids); !checked) return checked;
  }
  return {};
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<void> Host::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  if (!is_valid_event_name(event)) {
    return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  return emit_checked(event, payload);
}

Result<void> check_tray_icon(const TrayIconSpec& spec) {
  const Image& icon = spec.icon;
  // Four bytes a pixel: a 32x32 icon must hold 4096. The signs are tested first, as a negative
  // size would become huge when cast to size_t.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height) * 4) {
    return fail(fmt::format("tray icon image of {}x{} pixels holds {} bytes", icon.width, icon.height,
                            icon.rgba.size()));
  }
  std::set<std::string> ids;
  return check_entries(spec.menu, ids);
}

}  // namespace tulvik
