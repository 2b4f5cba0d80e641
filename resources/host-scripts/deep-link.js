// Adds __TULVIK__.deepLink, the commands of the host's "deep-link" service.
// Does nothing in a page without the core interface.
(function () {
  "use strict";
  if (!window.__TULVIK__) return;
  window.__TULVIK_INTERNALS__.addService("deepLink", "deep-link", ["get_current"]);
})();
