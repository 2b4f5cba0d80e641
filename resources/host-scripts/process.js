// Adds __TULVIK__.process, the commands of the host's "process" service.
// Does nothing in a page without the core interface.
(function () {
  "use strict";
  if (!window.__TULVIK__) return;
  window.__TULVIK_INTERNALS__.addService("process", "process", ["exit", "restart"]);
})();
