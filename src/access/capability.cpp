#include "access/capability.hpp"

namespace tulvik::access {

const Capability& default_capability() {
  static const Capability capability = {
      .identifier = "default",
      .windows = {"main"},
      .permissions = {"default",
                      "core:default",
                      "core:app:default",
                      "core:window:default",
                      "core:webview:default",
                      "core:window:allow-close",
                      "core:window:allow-minimize",
                      "core:window:allow-maximize",
                      "deep-link:default",
                      "dialog:default",
                      "dialog:allow-open",
                      "fs:default",
                      "fs:allow-home-read-recursive",
                      "fs:allow-home-write-recursive",
                      "fs:allow-home-meta-recursive",
                      "http:default",
                      "notification:default",
                      "opener:default",
                      "opener:allow-open-url",
                      "opener:allow-open-path",
                      "os:default",
                      "process:default",
                      "process:allow-restart",
                      "shell:default",
                      "shell:allow-open",
                      "store:default",
                      "updater:default"},
  };
  return capability;
}

ResolvedCapability resolve_capability(const Capability& capability, const PermissionCatalogue& catalogue) {
  ResolvedCapability resolved;
  for (const std::string& name : capability.permissions) {
    for (const ReachedPermission& reached : expand_name(catalogue, name)) {
      const Permission& p = *reached.permission;
      for (const std::string& command : p.commands_allowed) ++resolved.allowed[command_key(reached.manifest, command)];
      for (const std::string& command : p.commands_denied) ++resolved.denied[command_key(reached.manifest, command)];
      if (!p.scope_allow && !p.scope_deny) continue;
      ScopeLists& scope = resolved.global_scopes[reached.manifest];
      if (p.scope_allow) scope.allow.insert(scope.allow.end(), p.scope_allow->begin(), p.scope_allow->end());
      if (p.scope_deny) scope.deny.insert(scope.deny.end(), p.scope_deny->begin(), p.scope_deny->end());
    }
  }
  return resolved;
}

}  // namespace tulvik::access
