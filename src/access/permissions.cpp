/*
 * Expands permission names by a recursive walk of the catalogue and builds the key under which a
 * command is checked. expand_name owns the result list and expand_into appends to it depth first,
 * so permissions come out in the order of the set members.
 */
#include "access/permissions.hpp"

namespace tulvik::access {

namespace {

constexpr std::string_view kCorePrefix = "core:";

void expand_into(const PermissionCatalogue& catalogue, std::string_view name, std::string_view from,
                 std::vector<ReachedPermission>& out) {
  std::string_view manifest_key = from;
  std::string_view identifier = name;
  size_t colon = name.rfind(':');
  if (colon != std::string_view::npos) {
    manifest_key = name.substr(0, colon);
    identifier = name.substr(colon + 1);
  }
  auto manifest = catalogue.find(std::string(manifest_key));
  if (manifest == catalogue.end()) return;

  auto expand_set = [&](const PermissionSet& set) {
    // Members are looked up from the set's own manifest, not from the caller's. The recursion ends
    // only because no set reaches itself.
    for (const std::string& member : set.members) expand_into(catalogue, member, manifest->first, out);
  };
  if (identifier == "default") {
    expand_set(manifest->second.default_set);
    return;
  }
  std::string id(identifier);
  if (auto p = manifest->second.permissions.find(id); p != manifest->second.permissions.end()) {
    // The pointer refers into the catalogue, which has to outlive the result.
    out.push_back({manifest->first, &p->second});
  } else if (auto s = manifest->second.sets.find(id); s != manifest->second.sets.end()) {
    expand_set(s->second);
  }
}

}  // namespace

std::vector<ReachedPermission> expand_name(const PermissionCatalogue& catalogue, std::string_view name,
                                           std::string_view from) {
  std::vector<ReachedPermission> out;
  expand_into(catalogue, name, from, out);
  return out;
}

std::string command_key(std::string_view manifest, std::string_view command) {
  if (manifest == kOwnManifest) return std::string(command);
  // "core:window" with `close` gives "plugin:window|close"; "dialog" has no prefix and stays
  // whole.
  std::string_view service = manifest.starts_with(kCorePrefix) ? manifest.substr(kCorePrefix.size()) : manifest;
  std::string key = "plugin:";
  key += service;
  key += '|';
  key += command;
  return key;
}

}  // namespace tulvik::access
