// The catalogue's manifests but "fs": the program's own, the host core's and the other host services'.
// Each gives every command one "allow-" and one "deny-" permission; the tables below list a manifest's
// commands, those of its default set first and in the set's order.
#include <algorithm>

#include "access/manifest_rules.hpp"

namespace tulvik::access {

// Commands are spelled with underscores, identifiers with hyphens: "open_external_url" becomes
// "open-external-url". A name without an underscore comes back as an equal copy.
std::string identifier_form(std::string_view command) {
  std::string form(command);
  std::replace(form.begin(), form.end(), '_', '-');
  return form;
}

// Files a permission under its own identifier, so that the map key and the field agree. emplace
// keeps an entry that is already there: a second permission with the same identifier is dropped
// without an error, so identifiers have to be unique within a manifest.
void add_permission(PermissionManifest& manifest, Permission permission) {
  // The key is copied first because the next line moves the permission, and its identifier with
  // it.
  std::string id = permission.identifier;
  manifest.permissions.emplace(std::move(id), std::move(permission));
}

// `form` names the pair and `command` is what it acts on; the two need not match. The alias "ask"
// passes "message" as its command, so "allow-ask" opens `message` and "deny-ask" denies `message`.
// The allow side takes a list, so one permission can open several commands, while the deny side
// names just one.
void add_allow_deny(PermissionManifest& manifest, std::string_view form, std::string_view command,
                    std::vector<std::string> allowed) {
  // The scope fields are left unset here, which means "no scope" and is not the same as an empty
  // list.
  add_permission(manifest, {.identifier = "allow-" + std::string(form), .commands_allowed = std::move(allowed)});
  add_permission(manifest, {.identifier = "deny-" + std::string(form), .commands_denied = {std::string(command)}});
}

// The members are stored in the given order and are not checked against the manifest. A misspelt
// member raises no error: it expands to nothing, and its command stays out of the default set.
PermissionSet default_set(std::vector<std::string> members) {
  return {.identifier = "default", .description = "", .members = std::move(members)};
}

namespace {

// A permission pair whose name differs from the command it governs.
struct Alias {
  std::string_view form;     // the identifier form of the permission pair
  std::string_view command;  // the command it allows and denies
};

// One row of the catalogue's source data. The views point at string literals, which last as long
// as the process; a row filled from a temporary string would be left dangling.
struct ManifestTable {
  // The catalogue key. For a host core group it carries the "core:" prefix, which command_key
  // strips: `version` of "core:app" is invoked as "plugin:app|version".
  std::string_view key;
  std::vector<std::string_view> default_commands;  // their "allow-" permissions form the default set
  // These get their permission pairs but no place in the default set, so a capability has to name
  // them itself, as in "core:window:allow-close".
  std::vector<std::string_view> other_commands;
  std::vector<Alias> aliases = {};  // further pairs named after no command of their own
};

// The tables are built once, on the first call, and later calls return the same vector. Moving a
// command from one list of a row to the other changes what the default set opens.
const std::vector<ManifestTable>& manifest_tables() {
  static const std::vector<ManifestTable> tables = {
      // The commands of the dispatcher's table (app/dispatch.hpp), in the default set's order; a test of
      // the dispatcher proves that the two hold the same names.
      {kOwnManifest,
       {"open_external_url", "read_local_note", "write_local_note", "list_local_notes", "local_notes_dir",
        "claude_status", "claude_install", "claude_spawn", "claude_stream_start", "claude_stream_abort",
        "bridge_start", "bridge_stop", "bridge_update_token", "bridge_status", "store_session", "get_session",
        "clear_session", "trigger_sync", "sync_status", "shared_sync_trigger", "shared_sync_root",
        "embody_get_status", "embody_set_status", "embody_check_installed", "voice_start_recording",
        "voice_stop_recording", "voice_cancel_recording", "voice_status", "chat_window_open", "updater_status",
        "updater_check_now", "updater_relaunch"},
       {}},
      {"core:app",
       {"version", "name", "host_version", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows"},
       {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers", "remove_data_store",
        "set_app_theme", "set_dock_visibility"}},
      {"core:event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"core:menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
        "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
        "set_checked", "set_icon"},
       {}},
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
       {}},
      {"core:resources", {"close"}, {}},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
       {}},
      {"core:webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"}},
      {"core:window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
        "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
        "theme", "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"},
       {"center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
        "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
        "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
        "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
        "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
        "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
        "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
        "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
        "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "toggle_maximize",
        "unmaximize", "unminimize"}},
      {"deep-link", {"get_current"}, {"is_registered", "register", "unregister"}},
      {"dialog", {"message", "save", "open"}, {}, {{"ask", "message"}, {"confirm", "message"}}},
      {"http", {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}, {}},
      {"notification",
       {"is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener",
        "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch",
        "list_channels", "delete_channel", "create_channel", "permission_state"},
       {}},
      {"opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}},
      {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}, {"hostname"}},
      {"process", {"exit", "restart"}, {}},
      {"shell", {"open"}, {"execute", "kill", "spawn", "stdin_write"}},
      {"store",
       {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values", "entries",
        "length", "reload", "save"},
       {}},
      {"updater", {"check", "download", "install", "download_and_install"}, {}},
  };
  return tables;
}

// Turns one row into a manifest. For "opener", two default commands and one other command give six
// permissions, and the default set holds "allow-open-url" and "allow-reveal-item-in-dir" but not
// "allow-open-path". The named sets stay empty.
PermissionManifest manifest_from(const ManifestTable& table) {
  PermissionManifest manifest;
  std::vector<std::string> members;
  auto add_command = [&](std::string_view command) {
    // Only the identifier is hyphenated. The command lists keep the underscores, the spelling that
    // command_key joins into the invoked key.
    add_allow_deny(manifest, identifier_form(command), command, {std::string(command)});
  };
  for (std::string_view command : table.default_commands) {
    add_command(command);
    // The member has to be spelled exactly as add_allow_deny builds the identifier. It has no
    // colon, so expansion looks it up in this same manifest.
    members.push_back("allow-" + identifier_form(command));
  }
  for (std::string_view command : table.other_commands) add_command(command);
  for (const Alias& alias : table.aliases) {
    // The form is used as it stands, without identifier_form, so a row has to give it with hyphens
    // already. An alias never joins the default set.
    add_allow_deny(manifest, alias.form, alias.command, {std::string(alias.command)});
  }
  manifest.default_set = default_set(std::move(members));
  return manifest;
}

// The umbrella manifest: no permissions, a default set of the nine core groups' default sets.
PermissionManifest core_manifest() {
  PermissionManifest manifest;
  // These members are qualified because they live in other manifests: "core:path:default" splits
  // at its last colon into the key "core:path" and the identifier "default". A key without a row
  // in the tables would expand to nothing. The order here is the order of expansion.
  manifest.default_set = default_set({"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"});
  return manifest;
}

// The opener's default URL scope: a permission of scope values only, a member of the default set.
void add_default_urls(PermissionManifest& opener) {
  std::vector<nlohmann::json> urls;
  // The double braces make an object such as {"url": "tel:*"}; a single pair would make an array
  // of two strings.
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.push_back({{"url", url}});
  // Both command lists stay empty, so this permission opens no command by itself and contributes
  // scope values alone.
  add_permission(opener, {.identifier = "allow-default-urls", .scope_allow = std::move(urls)});
  opener.default_set.members.push_back("allow-default-urls");
}

}  // namespace

PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  // emplace ignores a key that is already present, so of two rows with the same key the first
  // would win.
  for (const ManifestTable& table : manifest_tables()) catalogue.emplace(table.key, manifest_from(table));
  catalogue.emplace("core", core_manifest());
  catalogue.emplace("fs", fs_manifest());
  // Has to follow the loop: `at` throws when there is no "opener" entry, and the new member is
  // appended to the default set that manifest_from has already filled.
  add_default_urls(catalogue.at("opener"));
  return catalogue;
}

}  // namespace tulvik::access
