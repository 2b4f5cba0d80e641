// What the host does with a command that a page invokes: the access check, then the handler.
//
// The host calls `handle_invocation` on the main thread for each call the page bridge receives, with
// the invoking window's label and the origin of its page (`CallOrigin`, host/events.hpp). The call
// is answered exactly once through `invocation.reply` (by the handler, or here with an error text):
// - arguments nested deeper than kMaxJsonNesting (support/json_record.hpp): "nesting too deep", before
//   the access check;
// - refused by the access check: "Command {key} not allowed by ACL";
// - "plugin:<service>|<command>": to the host service of that name; "plugin {service} not found" when no
//   such service is registered, "Command {command} not found" when the service does not handle it;
// - any other key: to `dispatch_command` (app/dispatch.hpp); "Command {name} not found" when it answers
//   false.
//
// The host services the program uses are answered here through `HostServices`, which the host
// implements: "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit" (through `Host::emit`)
// and "plugin:deep-link|get_current". Every other command of a registered service answers
// "Command {command} not found".
#pragma once

#include "access/access_authority.hpp"
#include "host/events.hpp"
#include "host/invocation.hpp"
#include "support/result.hpp"

namespace tulvik {

class Host;
struct AppState;

// The access check, then the handler, as described above.
void handle_invocation(const access::AccessAuthority& authority, Host& host, AppState& state,
                       HostServices& services, const CallOrigin& origin, Invocation invocation);

}  // namespace tulvik
