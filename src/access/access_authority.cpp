#include "access/access_authority.hpp"

#include <fmt/format.h>

#include "config/build_settings.hpp"

namespace tulvik::access {

bool RemoteOriginPattern::matches(std::string_view url) const {
  std::lock_guard lock(last->mutex);
  if (last->url != url) {
    last->matched = pattern->test(url);
    last->url = std::string(url);
  }
  return last->matched;
}

Result<RemoteOriginPattern> remote_origin_pattern() {
  std::string source = fmt::format("{}/**", config::kWebBaseUrl);
  Result<url::UrlPatternInit> init = url::parse_constructor_string(source);
  if (!init) return init.take_error();
  // A pattern text without a query or fragment matches any; one without a path matches any path.
  auto wildcard_when_empty = [](std::optional<std::string>& component) {
    if (!component || component->empty()) component = "*";
  };
  wildcard_when_empty(init->search);
  wildcard_when_empty(init->hash);
  if (init->pathname == "/") init->pathname = "*";
  wildcard_when_empty(init->pathname);
  Result<url::UrlPattern> compiled = url::UrlPattern::compile(*init);
  if (!compiled) return compiled.take_error();
  return RemoteOriginPattern{std::make_shared<const url::UrlPattern>(std::move(*compiled)), std::move(source)};
}

namespace {

// For each of `grants` of a key: a local entry, then a remote entry. The remote entries share one
// compiled pattern (and its last test): compiling it takes far longer than the rest of the table.
std::map<std::string, std::vector<AccessEntry>> entries_for(const std::map<std::string, int>& grants,
                                                            const Capability& capability,
                                                            const RemoteOriginPattern& remote) {
  std::map<std::string, std::vector<AccessEntry>> table;
  for (const auto& [key, count] : grants) {
    std::vector<AccessEntry>& entries = table[key];
    for (int i = 0; i < count; ++i) {
      entries.push_back({std::nullopt, capability.windows});
      entries.push_back({remote, capability.windows});
    }
  }
  return table;
}

}  // namespace

Result<AccessAuthority> build_access_authority() {
  AccessAuthority authority;
  authority.catalogue = build_permission_catalogue();
  ResolvedCapability resolved = resolve_capability(default_capability(), authority.catalogue);
  Result<RemoteOriginPattern> remote = remote_origin_pattern();
  if (!remote) return remote.take_error();
  authority.allowed = entries_for(resolved.allowed, default_capability(), *remote);
  authority.denied = entries_for(resolved.denied, default_capability(), *remote);
  authority.global_scopes = std::move(resolved.global_scopes);
  return authority;
}

}  // namespace tulvik::access
