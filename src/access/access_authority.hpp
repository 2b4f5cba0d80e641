// The access authority: the permission catalogue and what the capability "default" grants, as the
// host's access check (access/access.hpp) reads it. Built once at start-up, read-only afterwards.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/capability.hpp"
#include "access/permissions.hpp"
#include "url/url_pattern.hpp"
#include "support/result.hpp"

namespace tulvik::access {

// The pages of the web service: the base URL followed by "/**", with any query and fragment.
struct RemoteOriginPattern {
  // Whether `url` is one of the pages. A window's page tests its one URL with each of its calls, so the
  // last URL tested and its answer are kept; any thread.
  bool matches(std::string_view url) const;

  struct LastTest {
    std::mutex mutex;
    std::optional<std::string> url;
    bool matched = false;
  };

  std::shared_ptr<const url::UrlPattern> pattern;
  std::string source;
  std::shared_ptr<LastTest> last = std::make_shared<LastTest>();
};

// Builds a new pattern from the web service base URL. Fails with the URL pattern parser's error.
Result<RemoteOriginPattern> remote_origin_pattern();

// One grant of a command to the windows matching `window_patterns`, from the program's own content
// (`remote` absent) or from the pages `remote` matches.
struct AccessEntry {
  std::optional<RemoteOriginPattern> remote;
  std::vector<std::string> window_patterns;
};

struct AccessAuthority {
  PermissionCatalogue catalogue;
  // Command key to its entries: for each grant a local entry, then a remote entry.
  std::map<std::string, std::vector<AccessEntry>> allowed;
  std::map<std::string, std::vector<AccessEntry>> denied;
  // Manifest key ("fs", "opener") to the scope values its service applies to every command.
  std::map<std::string, ScopeLists> global_scopes;
};

// The catalogue and the resolved capability "default". Fails when the remote pattern does not build.
Result<AccessAuthority> build_access_authority();

}  // namespace tulvik::access
