// Adds __TULVIK__.deepLink, the commands of the host's "deep-link" service.
// Does nothing in a page without the core interface.
(function () {
  "use strict";
  if (!window.__TULVIK__) return;
  window.__TULVIK__.deepLink = window.__TULVIK_INTERNALS__.service("deep-link", ["get_current"]);
})();
