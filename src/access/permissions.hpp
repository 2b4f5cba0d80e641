// The permission catalogue: one manifest per group of commands (the program's own, the host core's and
// each host service's), each with its permissions, its named sets and a default set. The capability
// names entries of the catalogue; resolving it (access/capability.hpp) expands those names into the
// commands they open.
//
// Naming. An identifier never holds a colon. A qualified name is a manifest key, a colon and an
// identifier, split at the last colon ("core:window:allow-close" is `allow-close` of "core:window");
// the identifier "default" selects the manifest's default set. A set member without a colon names an
// entry of the set's own manifest; a capability name without a colon names an entry of the program's
// own manifest `kOwnManifest`.
//
// All maps are ordered byte-wise (std::string's ordering).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tulvik::access {

// The key of the program's own manifest, which guards its commands.
inline constexpr std::string_view kOwnManifest = "__app-acl__";

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  // Absent and empty are different: a permission without a scope has no list.
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
};

using PermissionCatalogue = std::map<std::string, PermissionManifest>;

// A permission reached by expanding a name, with the key of the manifest it belongs to.
struct ReachedPermission {
  std::string manifest;
  const Permission* permission;
};

// Expands `name`, looked up from manifest `from` (the program's own manifest for a capability name):
// a permission stands for itself, a set for its members in order, each expanded in turn. Repeats stay.
// A name that resolves to nothing expands to nothing.
std::vector<ReachedPermission> expand_name(const PermissionCatalogue& catalogue, std::string_view name,
                                           std::string_view from = kOwnManifest);

// The key under which a command of manifest `manifest` is invoked and checked: the plain name for the
// program's own manifest, otherwise "plugin:<service>|<command>", the service being the manifest key
// without "core:".
std::string command_key(std::string_view manifest, std::string_view command);

// The manifests of this program.
PermissionCatalogue build_permission_catalogue();

}  // namespace tulvik::access
