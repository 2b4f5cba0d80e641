// Adds __TULVIK__.updater, the commands of the host's "updater" service.
// Does nothing in a page without the core interface.
(function () {
  "use strict";
  if (!window.__TULVIK__) return;
  window.__TULVIK_INTERNALS__.addService("updater", "updater", [
    "check", "download", "download_and_install", "install"
  ]);
})();
