#include "access/access.hpp"

#include <fmt/format.h>

#include "access/glob.hpp"

namespace tulvik::access {

namespace {

bool entry_matches(const AccessEntry& entry, const CallOrigin& origin) {
  bool origin_fits = entry.remote ? !origin.local && entry.remote->matches(origin.url) : origin.local;
  if (!origin_fits) return false;
  for (const std::string& pattern : entry.window_patterns) {
    if (glob_match(pattern, origin.window_label)) return true;
  }
  return false;
}

bool any_matches(const std::map<std::string, std::vector<AccessEntry>>& table, std::string_view key,
                 const CallOrigin& origin) {
  auto it = table.find(std::string(key));
  if (it == table.end()) return false;
  for (const AccessEntry& entry : it->second) {
    if (entry_matches(entry, origin)) return true;
  }
  return false;
}

}  // namespace

Result<void> check_access(const AccessAuthority& authority, std::string_view key,
                          const CallOrigin& origin) {
  if (any_matches(authority.denied, key, origin) || !any_matches(authority.allowed, key, origin)) {
    return fail(fmt::format("Command {} not allowed by ACL", key));
  }
  return {};
}

}  // namespace tulvik::access
