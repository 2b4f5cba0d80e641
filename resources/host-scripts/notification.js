// Adds __TULVIK__.notification, the commands of the host's "notification" service.
// Does nothing in a page without the core interface.
(function () {
  "use strict";
  if (!window.__TULVIK__) return;
  window.__TULVIK_INTERNALS__.addService("notification", "notification", [
    "batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
    "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
    "register_action_types", "register_listener", "remove_active", "request_permission", "show"
  ]);
})();
