// Adds __TULVIK__.store, the commands of the host's "store" service.
// Does nothing in a page without the core interface.
(function () {
  "use strict";
  if (!window.__TULVIK__) return;
  window.__TULVIK_INTERNALS__.addService("store", "store", [
    "clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
    "reset", "save", "set", "values"
  ]);
})();
