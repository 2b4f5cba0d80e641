#include "access/access.hpp"

#include <fmt/format.h>

#include "access/glob.hpp"

namespace tulvik {

namespace {

bool entry_matches(const config::AccessEntry& entry, const CallOrigin& origin) {
  bool origin_fits = entry.remote ? !origin.local && entry.remote->matches(origin.url) : origin.local;
  if (!origin_fits) return false;
  for (const std::string& pattern : entry.window_patterns) {
    if (net::glob_match(pattern, origin.window_label)) return true;
  }
  return false;
}

bool any_matches(const std::map<std::string, std::vector<config::AccessEntry>>& table, std::string_view key,
                 const CallOrigin& origin) {
  auto it = table.find(std::string(key));
  if (it == table.end()) return false;
  for (const config::AccessEntry& entry : it->second) {
    if (entry_matches(entry, origin)) return true;
  }
  return false;
}

}  // namespace

Result<void> check_access(const config::AccessAuthority& authority, std::string_view key,
                          const CallOrigin& origin) {
  if (any_matches(authority.denied, key, origin) || !any_matches(authority.allowed, key, origin)) {
    return fail(fmt::format("Command {} not allowed by ACL", key));
  }
  return {};
}

}  // namespace tulvik
