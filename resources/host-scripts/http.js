// Adds __TULVIK__.http, the commands of the host's "http" service.
// Does nothing in a page without the core interface.
(function () {
  "use strict";
  if (!window.__TULVIK__) return;
  window.__TULVIK_INTERNALS__.addService("http", "http", [
    "fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"
  ]);
})();
