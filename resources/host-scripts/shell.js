// Adds __TULVIK__.shell, the commands of the host's "shell" service.
// Does nothing in a page without the core interface.
(function () {
  "use strict";
  if (!window.__TULVIK__) return;
  window.__TULVIK_INTERNALS__.addService("shell", "shell", ["open"]);
})();
