// The file-system service's manifest, "fs": per-command permissions, command groups, and for every base
// folder three scope permissions and six sets that pair a group with a scope.
#include <array>
#include <optional>

#include "access/manifest_rules.hpp"

namespace tulvik::access {

namespace {

constexpr std::array<std::string_view, 27> kCommands = {
    "copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read",
    "read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove",
    "rename", "seek", "size", "start_accessing_security_scoped_resource", "stat",
    "stop_accessing_security_scoped_resource", "truncate", "unwatch", "watch", "write", "write_file",
    "write_text_file"};

struct CommandGroup {
  std::string_view identifier;
  std::vector<std::string> commands;
};

// The "allow-" permissions that open more than their own command, and the groups of commands. The two
// application-folder permissions name a scope identifier among their commands.
const std::vector<CommandGroup>& wider_allows() {
  static const std::vector<CommandGroup> groups = {
      {"allow-read-text-file-lines", {"read_text_file_lines", "read_text_file_lines_next"}},
      {"allow-write-file", {"write_file", "open", "write"}},
  };
  return groups;
}

const std::vector<CommandGroup>& command_groups() {
  static const std::vector<CommandGroup> groups = {
      {"read-all",
       {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch"}},
      {"read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}},
      {"read-files",
       {"read_file", "read", "open", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
        "seek", "stat", "lstat", "fstat", "exists"}},
      {"read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}},
      {"write-all",
       {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
        "write_text_file"}},
      {"write-files",
       {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
        "write_text_file"}},
      {"create-app-specific-dirs", {"mkdir", "scope-app-index"}},
      {"read-app-specific-dirs-recursive",
       {"read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "exists",
        "scope-app-recursive"}},
  };
  return groups;
}

constexpr std::array<std::string_view, 25> kBases = {
    "app",      "appcache", "appconfig", "appdata",  "applocaldata", "applog",   "audio",    "cache",    "config",
    "data",     "desktop",  "document",  "download", "exe",          "font",     "home",     "localdata", "log",
    "picture",  "public",   "resource",  "runtime",  "temp",         "template", "video"};

// The folder variables a base stands for: "$" and the base in upper case, except `app`.
std::vector<std::string> base_folders(std::string_view base) {
  if (base == "app") return {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};
  std::string folder = "$";
  for (char c : base) folder += static_cast<char>(c - 'a' + 'A');
  return {folder};
}

// The three scopes of a base: each folder, followed by its wildcard entry where the scope has one.
struct ScopeKind {
  std::string_view suffix;
  std::optional<std::string_view> wildcard;
};
constexpr std::array<ScopeKind, 3> kScopeKinds = {{{"", "/*"}, {"-index", std::nullopt}, {"-recursive", "/**"}}};

// The six sets of a base: a command group and one of the base's scopes.
struct SetKind {
  std::string_view suffix;
  std::string_view group;
  std::string_view scope_suffix;
};
constexpr std::array<SetKind, 6> kSetKinds = {{
    {"-meta", "read-meta", "-index"},
    {"-meta-recursive", "read-meta", "-recursive"},
    {"-read", "read-all", ""},
    {"-read-recursive", "read-all", "-recursive"},
    {"-write", "write-all", ""},
    {"-write-recursive", "write-all", "-recursive"},
}};

void add_set(PermissionManifest& manifest, std::string identifier, std::vector<std::string> members) {
  std::string key = identifier;
  manifest.sets.emplace(std::move(key), PermissionSet{std::move(identifier), "", std::move(members)});
}

void add_base(PermissionManifest& manifest, std::string_view base) {
  std::string scope = "scope-" + std::string(base);
  for (const ScopeKind& kind : kScopeKinds) {
    std::vector<nlohmann::json> entries;
    for (const std::string& folder : base_folders(base)) {
      entries.push_back({{"path", folder}});
      if (kind.wildcard) entries.push_back({{"path", folder + std::string(*kind.wildcard)}});
    }
    add_permission(manifest, {.identifier = scope + std::string(kind.suffix), .scope_allow = std::move(entries)});
  }
  for (const SetKind& kind : kSetKinds) {
    add_set(manifest, "allow-" + std::string(base) + std::string(kind.suffix),
            {std::string(kind.group), scope + std::string(kind.scope_suffix)});
  }
}

}  // namespace

PermissionManifest fs_manifest() {
  PermissionManifest manifest;
  for (std::string_view command : kCommands) {
    add_allow_deny(manifest, identifier_form(command), command, {std::string(command)});
  }
  for (const CommandGroup& wider : wider_allows()) {
    manifest.permissions.at(std::string(wider.identifier)).commands_allowed = wider.commands;
  }
  for (const CommandGroup& group : command_groups()) {
    add_permission(manifest, {.identifier = std::string(group.identifier), .commands_allowed = group.commands});
  }
  for (const char* empty : {"deny-webview-data-linux", "deny-webview-data-windows", "scope"}) {
    add_permission(manifest, {.identifier = empty});
  }
  for (std::string_view base : kBases) add_base(manifest, base);
  add_set(manifest, "deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"});
  manifest.default_set = default_set({"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"});
  return manifest;
}

}  // namespace tulvik::access
