// Adds __TULVIK__.opener, the commands of the host's "opener" service.
// Does nothing in a page without the core interface.
(function () {
  "use strict";
  if (!window.__TULVIK__) return;
  window.__TULVIK_INTERNALS__.addService("opener", "opener", [
    "open_path", "open_url", "reveal_item_in_dir"
  ]);
})();
