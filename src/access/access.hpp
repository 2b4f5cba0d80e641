// The access check that every invocation from a page passes before any handler runs: may the window
// `origin.window_label`, showing the page `origin` describes, invoke the command key `key`?
//
// The origin is local for the program's own content (the embedded assets, served by the host) and
// remote, with the page's URL, for anything else. An invocation is allowed when no denied entry and
// at least one allowed entry under its key match: the entry's origin fits (a local entry a local
// origin, a remote entry a page URL its pattern matches) and one of its window patterns matches the
// whole label (glob, see access/glob.hpp). A key without entries allows nothing.
#pragma once

#include <string_view>

#include "access/access_authority.hpp"
#include "host/events.hpp"
#include "support/result.hpp"

namespace tulvik::access {

// Fails with "Command {key} not allowed by ACL" when the invocation is refused.
Result<void> check_access(const AccessAuthority& authority, std::string_view key,
                          const CallOrigin& origin);

}  // namespace tulvik::access
