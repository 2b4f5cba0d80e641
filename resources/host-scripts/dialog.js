// Adds __TULVIK__.dialog, the commands of the host's "dialog" service.
// Does nothing in a page without the core interface.
(function () {
  "use strict";
  if (!window.__TULVIK__) return;
  window.__TULVIK_INTERNALS__.addService("dialog", "dialog", ["message", "open", "save"]);
})();
