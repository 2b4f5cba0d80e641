// Adds __TULVIK__.fs, the commands of the host's "fs" service.
// Does nothing in a page without the core interface.
(function () {
  "use strict";
  if (!window.__TULVIK__) return;
  window.__TULVIK_INTERNALS__.addService("fs", "fs", [
    "copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read",
    "read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
    "remove", "rename", "seek", "size", "stat", "truncate", "unwatch", "watch", "write",
    "write_file", "write_text_file"
  ]);
})();
