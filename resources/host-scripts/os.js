// Adds __TULVIK__.os, the commands of the host's "os" service.
// Does nothing in a page without the core interface.
(function () {
  "use strict";
  if (!window.__TULVIK__) return;
  window.__TULVIK_INTERNALS__.addService("os", "os", [
    "arch", "exe_extension", "family", "locale", "os_type", "platform", "version"
  ]);
})();
