// The program's one capability, "default", and its resolution against the permission catalogue into
// the command keys it grants. The capability grants the windows it names, from the program's own
// content and from the web service's pages, every command its permissions open.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/permissions.hpp"

namespace tulvik::access {

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // glob patterns matched against window labels
  std::vector<std::string> permissions;  // names in the catalogue (see access/permissions.hpp)
};

const Capability& default_capability();

struct ScopeLists {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// What a capability's permissions come to.
struct ResolvedCapability {
  // Command key to the number of times a reached permission allows (or denies) it.
  std::map<std::string, int> allowed;
  std::map<std::string, int> denied;
  // Manifest key to the scope values of its reached permissions. The catalogue has no permission that
  // carries both commands and scope values, so every scope value is a service's global scope.
  std::map<std::string, ScopeLists> global_scopes;
};

// Expands each permission name in turn, repeats included.
ResolvedCapability resolve_capability(const Capability& capability, const PermissionCatalogue& catalogue);

}  // namespace tulvik::access
