// The permission catalogue and the resolution of the capability "default".
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "access/capability.hpp"
#include "access/permissions.hpp"

namespace tulvik::access {
namespace {

// Built once, on first use, and shared by the tests. It lives until the program ends, so
// references and pointers into it stay valid in all of them.
const PermissionCatalogue& catalogue() {
  static const PermissionCatalogue c = build_permission_catalogue();
  return c;
}

// Both lookups use `at`, so a misspelled manifest or identifier fails the test with an exception
// and adds no entry.
const Permission& permission(std::string_view manifest, std::string_view id) {
  return catalogue().at(std::string(manifest)).permissions.at(std::string(id));
}

// Keeps the order of the map it is given, which lets the tests below check that order as well as
// the names. It takes maps with different value types.
std::vector<std::string> keys_of(const auto& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

// Reduces a scope to its "path" texts. It throws if the permission has no scope at all, so
// comparing the result also proves that there is one.
std::vector<std::string> paths(const std::optional<std::vector<nlohmann::json>>& scope) {
  std::vector<std::string> out;
  for (const nlohmann::json& entry : scope.value()) out.push_back(entry.at("path").get<std::string>());
  return out;
}

using Names = std::vector<std::string>;

TEST(Catalogue, ManifestKeysInByteOrder) {
  // In byte order the underscore comes before the small letters, so "__app-acl__" is first, and
  // "core" precedes the longer names that begin with it.
  EXPECT_EQ(keys_of(catalogue()),
            (Names{"__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                   "core:resources", "core:tray", "core:webview", "core:window", "deep-link", "dialog", "fs", "http",
                   "notification", "opener", "os", "process", "shell", "store", "updater"}));
}

TEST(Catalogue, CountsOfEveryManifest) {
  struct Row {
    const char* key;
    size_t permissions, sets, default_members;
  };
  // The last number counts the names in the default set as they are written, not what they expand
  // to. "core" has 9 such members and no permission of its own, as its members refer to the
  // default sets of other manifests.
  const Row rows[] = {
      {"__app-acl__", 64, 0, 32}, {"core", 0, 0, 9},       {"core:app", 30, 0, 8},      {"core:event", 8, 0, 4},
      {"core:image", 10, 0, 5},   {"core:menu", 44, 0, 22}, {"core:path", 16, 0, 8},     {"core:resources", 2, 0, 1},
      {"core:tray", 24, 0, 12},   {"core:webview", 36, 0, 4}, {"core:window", 156, 0, 28}, {"deep-link", 8, 0, 1},
      {"dialog", 10, 0, 3},       {"fs", 140, 151, 3},     {"http", 10, 0, 5},          {"notification", 32, 0, 16},
      {"opener", 7, 0, 3},        {"os", 16, 0, 7},        {"process", 4, 0, 2},        {"shell", 10, 0, 1},
      {"store", 28, 0, 14},       {"updater", 8, 0, 4},
  };
  size_t core = 0, services = 0, service_defaults = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    const PermissionManifest& m = catalogue().at(row.key);
    EXPECT_EQ(m.permissions.size(), row.permissions);
    EXPECT_EQ(m.sets.size(), row.sets);
    EXPECT_EQ(m.default_set.members.size(), row.default_members);
    EXPECT_EQ(m.default_set.identifier, "default");
    EXPECT_EQ(m.default_set.description, "");
    // The identifier is stored both as map key and in the entry; the two have to agree.
    for (const auto& [id, p] : m.permissions) EXPECT_EQ(p.identifier, id);
    for (const auto& [id, s] : m.sets) EXPECT_EQ(s.identifier, id);
    std::string_view key = row.key;
    if (key.starts_with("core")) core += row.permissions;
    // The file system manifest is left out of both sums: it is the one with sets, and its row
    // above already pins it. The remaining ten manifests make up the service sums, for instance 8
    // + 10 + 10 + 32 + 7 + 16 + 4 + 10 + 28 + 8 = 133 permissions.
    if (key != "fs" && key != kOwnManifest && !key.starts_with("core")) {
      services += row.permissions;
      service_defaults += row.default_members;
    }
  }
  EXPECT_EQ(core, 326u);
  EXPECT_EQ(services, 133u);
  EXPECT_EQ(service_defaults, 56u);
}

// Every permission of the own and core manifests follows the allow/deny rule: one command in one list.
TEST(Catalogue, AllowDenyRuleHoldsForOwnAndCoreManifests) {
  for (const auto& [key, m] : catalogue()) {
    // The other services have exceptions, such as a permission that opens several commands or
    // none, and are checked one by one further down.
    if (key != kOwnManifest && !key.starts_with("core")) continue;
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(id);
      bool allow = id.starts_with("allow-");
      const auto& list = allow ? p.commands_allowed : p.commands_denied;
      // The list is read at index 0 below, so a wrong size has to end the test here.
      ASSERT_EQ(list.size(), 1u);
      EXPECT_TRUE((allow ? p.commands_denied : p.commands_allowed).empty());
      // Commands are written with underscores and identifiers with hyphens: "bridge_start" becomes
      // "bridge-start" and belongs to "allow-bridge-start" or "deny-bridge-start".
      std::string form = list[0];
      std::replace(form.begin(), form.end(), '_', '-');
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + form);
      EXPECT_FALSE(p.scope_allow || p.scope_deny);
    }
  }
}

// The default set keeps the order in which it was written, whereas the map of permissions is
// sorted, so the two are checked in different ways.
TEST(Catalogue, OwnManifestDefaultSetInCommandOrder) {
  const PermissionSet& set = catalogue().at("__app-acl__").default_set;
  EXPECT_EQ(set.members.front(), "allow-open-external-url");
  EXPECT_EQ(set.members[12], "allow-bridge-update-token");
  EXPECT_EQ(set.members.back(), "allow-updater-relaunch");
  // The 32 "allow-" entries sort before the "deny-" entries and take the places 0 to 31, so index
  // 32 is the first denial.
  EXPECT_EQ(keys_of(catalogue().at("__app-acl__").permissions)[32], "deny-bridge-start");
}

TEST(Catalogue, CoreDefaultSets) {
  EXPECT_TRUE(catalogue().at("core").permissions.empty());
  // The members of "core" are qualified names of other default sets, which expand_name has to
  // follow further.
  EXPECT_EQ(catalogue().at("core").default_set.members.front(), "core:path:default");
  const Names& window = catalogue().at("core:window").default_set.members;
  EXPECT_NE(std::find(window.begin(), window.end(), "allow-internal-toggle-maximize"), window.end());
  // The default set lets a page toggle maximising through the internal command, but these three
  // have to be granted by name.
  for (const char* outside : {"allow-maximize", "allow-minimize", "allow-close"}) {
    EXPECT_EQ(std::find(window.begin(), window.end(), outside), window.end()) << outside;
  }
  EXPECT_EQ(catalogue().at("core:webview").default_set.members.back(), "allow-internal-toggle-devtools");
  EXPECT_EQ(catalogue().at("core:menu").default_set.members.front(), "allow-new");
}

TEST(Catalogue, FileSystemPermissionsAndSets) {
  const PermissionManifest& fs = catalogue().at("fs");
  // First and last entries are taken from sorted maps, so they show that nothing sorts before or
  // after them.
  EXPECT_EQ(fs.permissions.begin()->first, "allow-copy-file");
  EXPECT_EQ(fs.permissions.rbegin()->first, "write-files");
  EXPECT_EQ(fs.sets.begin()->first, "allow-app-meta");
  EXPECT_EQ(std::next(fs.sets.begin())->first, "allow-app-meta-recursive");
  EXPECT_EQ(fs.sets.rbegin()->first, "deny-default");
  // The default set is kept in its own member, default_set, and must not show up a second time
  // among the sets or permissions.
  EXPECT_FALSE(fs.sets.contains("default"));
  EXPECT_FALSE(fs.permissions.contains("default"));

  // Allowing the write also opens the two steps it is made of, while the denial names the one
  // command. This is why the rule of one command per permission does not hold for this manifest.
  EXPECT_EQ(permission("fs", "allow-write-file").commands_allowed, (Names{"write_file", "open", "write"}));
  EXPECT_EQ(permission("fs", "deny-write-file").commands_denied, (Names{"write_file"}));
  EXPECT_EQ(permission("fs", "allow-read-text-file-lines").commands_allowed,
            (Names{"read_text_file_lines", "read_text_file_lines_next"}));
  EXPECT_EQ(permission("fs", "allow-read-text-file-lines-next").commands_allowed,
            (Names{"read_text_file_lines_next"}));
  // Here "scope-app-index" stands in the list of commands, although a permission has the same
  // name. It therefore opens a key of that name and brings no folder with it, which the next check
  // confirms.
  EXPECT_EQ(permission("fs", "create-app-specific-dirs").commands_allowed, (Names{"mkdir", "scope-app-index"}));
  EXPECT_FALSE(permission("fs", "create-app-specific-dirs").scope_allow);

  const Permission& scope = permission("fs", "scope");
  EXPECT_TRUE(scope.commands_allowed.empty() && scope.commands_denied.empty());
  EXPECT_FALSE(scope.scope_allow);

  EXPECT_EQ(paths(permission("fs", "scope-app").scope_allow),
            (Names{"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*",
                   "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"}));
  EXPECT_EQ(paths(permission("fs", "scope-app-index").scope_allow),
            (Names{"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}));
  // Five folders with two entries each make ten, so index 9 is the last one.
  EXPECT_EQ(paths(permission("fs", "scope-app-recursive").scope_allow)[9], "$APPLOG/**");
  EXPECT_EQ(paths(permission("fs", "scope-localdata").scope_allow), (Names{"$LOCALDATA", "$LOCALDATA/*"}));
  EXPECT_EQ(paths(permission("fs", "scope-home-recursive").scope_allow), (Names{"$HOME", "$HOME/**"}));

  // Reading metadata pairs with the index scope, its recursive form with the recursive scope, and
  // writing with the plain scope.
  EXPECT_EQ(fs.sets.at("allow-home-meta").members, (Names{"read-meta", "scope-home-index"}));
  EXPECT_EQ(fs.sets.at("allow-home-meta-recursive").members, (Names{"read-meta", "scope-home-recursive"}));
  EXPECT_EQ(fs.sets.at("allow-video-write").members, (Names{"write-all", "scope-video"}));

  size_t with_scope = 0, entries = 0;
  std::set<std::string> folders;
  for (const auto& [id, p] : fs.permissions) {
    EXPECT_FALSE(p.scope_deny);
    if (!p.scope_allow) continue;
    ++with_scope;
    entries += p.scope_allow->size();
    for (const std::string& path : paths(p.scope_allow)) folders.insert(path.substr(0, path.find('/')));
  }
  // The totals fit 24 folders and the application group, each with three scopes: 25 * 3 = 75. A
  // single folder has 1 + 2 + 2 entries and the group 5 + 10 + 10, so 24 * 5 + 25 = 145.
  EXPECT_EQ(with_scope, 75u);
  EXPECT_EQ(entries, 145u);
  EXPECT_EQ(folders, (std::set<std::string>{"$APPCACHE", "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPLOG",
                                            "$AUDIO", "$CACHE", "$CONFIG", "$DATA", "$DESKTOP", "$DOCUMENT",
                                            "$DOWNLOAD", "$EXE", "$FONT", "$HOME", "$LOCALDATA", "$LOG", "$PICTURE",
                                            "$PUBLIC", "$RESOURCE", "$RUNTIME", "$TEMP", "$TEMPLATE", "$VIDEO"}));

  // The security-scoped commands are opened by their own permissions only.
  for (const auto& [id, p] : fs.permissions) {
    // Skips the one permission that is meant to open this command. A further match would let a
    // broader permission open it unnoticed.
    if (id == "allow-start-accessing-security-scoped-resource") continue;
    for (const std::string& c : p.commands_allowed) EXPECT_NE(c, "start_accessing_security_scoped_resource") << id;
  }
}

TEST(Catalogue, OtherServicesExceptionsAndStoredOrder) {
  // Three permissions lead to one command, so allowing one of them opens the same key as the
  // others. Likewise, denying "confirm" denies "message".
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"}) {
    EXPECT_EQ(permission("dialog", id).commands_allowed, (Names{"message"})) << id;
  }
  EXPECT_EQ(permission("dialog", "deny-confirm").commands_denied, (Names{"message"}));

  const Permission& urls = permission("opener", "allow-default-urls");
  // This permission opens no command; it only adds address patterns to the scope of the service.
  EXPECT_TRUE(urls.commands_allowed.empty() && urls.commands_denied.empty());
  EXPECT_EQ(nlohmann::json(*urls.scope_allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  // A permission made of a scope alone has no denying twin here, which is why this manifest has an
  // odd count of 7.
  EXPECT_FALSE(catalogue().at("opener").permissions.contains("deny-default-urls"));
  EXPECT_FALSE(permission("http", "allow-fetch").scope_allow);
  EXPECT_FALSE(catalogue().contains("single-instance"));

  const Names& http = catalogue().at("http").default_set.members;
  // Reading comes before cancelling, which is not alphabetical: the members keep their written
  // order.
  EXPECT_EQ(Names(http.end() - 2, http.end()), (Names{"allow-fetch-read-body", "allow-fetch-cancel-body"}));
  const Names& store = catalogue().at("store").default_set.members;
  EXPECT_EQ(Names(store.begin(), store.begin() + 2), (Names{"allow-load", "allow-get-store"}));
  const Names& notification = catalogue().at("notification").default_set.members;
  EXPECT_EQ(Names(notification.begin(), notification.begin() + 3),
            (Names{"allow-is-permission-granted", "allow-request-permission", "allow-notify"}));
  EXPECT_EQ(catalogue().at("opener").default_set.members,
            (Names{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
}

// Expands a name and collects the command keys it opens. Being a set, it counts a command once
// even if several permissions open it, and it leaves denied commands out.
std::set<std::string> commands_opened(std::string_view name) {
  std::set<std::string> keys;
  for (const ReachedPermission& r : expand_name(catalogue(), name)) {
    for (const std::string& c : r.permission->commands_allowed) keys.insert(command_key(r.manifest, c));
  }
  return keys;
}

TEST(Naming, QualifiedNamesSplitAtTheLastColon) {
  // Manifest names contain colons themselves. Split at the first colon, this name would be looked
  // up as "window:allow-close" in "core".
  auto close = expand_name(catalogue(), "core:window:allow-close");
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(close[0].manifest, "core:window");
  // The key drops the "core:" of the manifest and puts "plugin:" in its place. The service stays
  // in the key, so the two commands called `close` remain apart.
  EXPECT_EQ(commands_opened("core:window:allow-close"), (std::set<std::string>{"plugin:window|close"}));
  EXPECT_EQ(commands_opened("core:resources:allow-close"), (std::set<std::string>{"plugin:resources|close"}));

  // The nine default sets behind it have 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 = 92 members, and
  // each opens one command.
  EXPECT_EQ(commands_opened("core:default").size(), 92u);
  // A name without a colon belongs to the program's own manifest, whose commands also have bare
  // keys without "plugin:".
  auto own = expand_name(catalogue(), "default");
  ASSERT_EQ(own.size(), 32u);
  EXPECT_EQ(own[0].manifest, "__app-acl__");
  EXPECT_EQ(command_key("__app-acl__", "bridge_start"), "bridge_start");
  EXPECT_EQ(command_key("fs", "read_dir"), "plugin:fs|read_dir");

  // An unknown identifier and an unknown manifest both expand to nothing, without an error. A
  // misspelled name in a capability would thus go unnoticed at this step.
  EXPECT_TRUE(expand_name(catalogue(), "fs:no-such-entry").empty());
  EXPECT_TRUE(expand_name(catalogue(), "nowhere:default").empty());
}

TEST(Naming, ExpandingDefaultSets) {
  // fs:default reaches the two application-folder permissions and the empty deny-default pair.
  auto fs = expand_name(catalogue(), "fs:default");
  ASSERT_EQ(fs.size(), 4u);
  for (const ReachedPermission& r : fs) {
    // The default set brings no folder and denies no command, so file access needs a scope from
    // another permission.
    EXPECT_FALSE(r.permission->scope_allow || !r.permission->commands_denied.empty());
  }
  EXPECT_TRUE(commands_opened("fs:default").contains("plugin:fs|scope-app-recursive"));
  EXPECT_EQ(commands_opened("dialog:default"),
            (std::set<std::string>{"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"}));
  // The set has three members, but "allow-default-urls" carries only a scope, which leaves two
  // commands.
  EXPECT_EQ(commands_opened("opener:default"),
            (std::set<std::string>{"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}));
  EXPECT_FALSE(commands_opened("os:default").contains("plugin:os|hostname"));
  EXPECT_EQ(commands_opened("shell:default"), (std::set<std::string>{"plugin:shell|open"}));
}

// The capability's keys by service, with the number of grants in parentheses where it is above 1.
const std::map<std::string, std::string>& expected_grants() {
  // The empty service name stands for the program's own commands, whose keys have no prefix.
  static const std::map<std::string, std::string> rows = {
      {"",
       "bridge_start bridge_status bridge_stop bridge_update_token chat_window_open claude_install claude_spawn "
       "claude_status claude_stream_abort claude_stream_start clear_session embody_check_installed "
       "embody_get_status embody_set_status get_session list_local_notes local_notes_dir open_external_url "
       "read_local_note shared_sync_root shared_sync_trigger store_session sync_status trigger_sync "
       "updater_check_now updater_relaunch updater_status voice_cancel_recording voice_start_recording "
       "voice_status voice_stop_recording write_local_note"},
      {"app",
       "bundle_type(2) host_version(2) identifier(2) name(2) register_listener(2) remove_listener(2) "
       "supports_multiple_windows(2) version(2)"},
      {"deep-link", "get_current"},
      {"dialog", "message open(2) save"},
      {"event", "emit emit_to listen unlisten"},
      {"fs",
       "copy_file create exists(3) fstat(2) ftruncate lstat(2) mkdir(2) open read read_dir(3) read_file(2) "
       "read_text_file(2) read_text_file_lines(2) read_text_file_lines_next(2) remove rename scope-app-index "
       "scope-app-recursive seek size stat(2) truncate unwatch watch write write_file write_text_file"},
      {"http", "fetch fetch_cancel fetch_cancel_body fetch_read_body fetch_send"},
      {"image", "from_bytes from_path new rgba size"},
      {"menu",
       "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
       "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
       "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
      {"notification",
       "batch cancel check_permissions create_channel delete_channel get_active get_pending "
       "is_permission_granted list_channels notify permission_state register_action_types register_listener "
       "remove_active request_permission show"},
      {"opener", "open_path open_url(2) reveal_item_in_dir"},
      {"os", "arch exe_extension family locale os_type platform version"},
      {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
      {"process", "exit restart(2)"},
      {"resources", "close"},
      {"shell", "open(2)"},
      {"store", "clear delete entries get get_store has keys length load reload reset save set values"},
      {"tray",
       "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
       "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
      {"updater", "check download download_and_install install"},
      {"webview", "get_all_webviews(2) internal_toggle_devtools(2) webview_position(2) webview_size(2)"},
      {"window",
       "activity_name(2) available_monitors(2) close current_monitor(2) cursor_position(2) get_all_windows(2) "
       "inner_position(2) inner_size(2) internal_toggle_maximize(2) is_always_on_top(2) is_closable(2) "
       "is_decorated(2) is_enabled(2) is_focused(2) is_fullscreen(2) is_maximizable(2) is_maximized(2) "
       "is_minimizable(2) is_minimized(2) is_resizable(2) is_visible(2) maximize minimize monitor_from_point(2) "
       "outer_position(2) outer_size(2) primary_monitor(2) scale_factor(2) scene_identifier(2) theme(2) "
       "title(2)"},
  };
  return rows;
}

// Turns the compact table into the form that resolve_capability answers: full command key to
// number of grants. The entry "read_dir(3)" of "fs" becomes "plugin:fs|read_dir" with 3, and a
// word without parentheses counts 1.
std::map<std::string, int> expected_grant_counts() {
  std::map<std::string, int> counts;
  for (const auto& [service, list] : expected_grants()) {
    std::istringstream in(list);
    std::string word;
    while (in >> word) {
      int k = 1;
      if (size_t open = word.find('('); open != std::string::npos) {
        // Reads a single digit, so a count above 9 cannot be written in the table.
        k = word[open + 1] - '0';
        // Cuts the count off after it has been read, leaving the bare command name for the key.
        word.resize(open);
      }
      counts[service.empty() ? word : "plugin:" + service + "|" + word] = k;
    }
  }
  return counts;
}

TEST(Capability, ResolvesToTheGrantedKeys) {
  ResolvedCapability r = resolve_capability(default_capability(), catalogue());
  EXPECT_EQ(default_capability().permissions.size(), 27u);
  EXPECT_EQ(r.allowed.size(), 210u);
  // Compares keys and counts at once. The totals around it give a quick hint of what changed when
  // this large comparison fails.
  EXPECT_EQ(r.allowed, expected_grant_counts());
  int grants = 0;
  for (const auto& [key, k] : r.allowed) grants += k;
  // Larger than the 210 keys because a key granted more than once adds its full count here.
  EXPECT_EQ(grants, 266);
  EXPECT_EQ(r.allowed.at("plugin:fs|read_dir"), 3);
  EXPECT_FALSE(r.allowed.contains("plugin:fs|start_accessing_security_scoped_resource"));
  EXPECT_FALSE(r.allowed.contains("plugin:window|set_title"));
  EXPECT_TRUE(r.denied.empty());
}

TEST(Capability, GlobalScopesInOrder) {
  ResolvedCapability r = resolve_capability(default_capability(), catalogue());
  // Only these two services receive a scope from this capability; a service without one gets no
  // entry, not an empty one.
  ASSERT_EQ(keys_of(r.global_scopes), (Names{"fs", "opener"}));
  // The same pair of home paths appears three times: repeated grants are kept in order and not
  // merged, so dropping duplicates would change this result.
  EXPECT_EQ(nlohmann::json(r.global_scopes.at("fs").allow).dump(),
            R"([{"path":"$HOME"},{"path":"$HOME/**"},{"path":"$HOME"},{"path":"$HOME/**"},)"
            R"({"path":"$HOME"},{"path":"$HOME/**"}])");
  EXPECT_EQ(nlohmann::json(r.global_scopes.at("opener").allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_TRUE(r.global_scopes.at("fs").deny.empty());
  EXPECT_TRUE(r.global_scopes.at("opener").deny.empty());
}

}  // namespace
}  // namespace tulvik::access
