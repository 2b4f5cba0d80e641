// The host's core interface: defines window.__TULVIK__ and the internals the host calls back into.
// A call travels to the host as one JSON message; the host answers it exactly once through
// __TULVIK_INTERNALS__.answer and delivers events through __TULVIK_INTERNALS__.event.
(function () {
  "use strict";
  if (window.__TULVIK__) return;

  var nextId = 1;
  var pending = new Map(); // callback id -> {resolve, reject}
  var handlers = new Map(); // event name -> Map(handler id -> function)

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tulvik;
      if (!bridge) {
        reject("host bridge unavailable");
        return;
      }
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      bridge.postMessage(JSON.stringify({ callback: id, cmd: cmd, args: args === undefined ? {} : args }));
    });
  }

  function answer(id, ok, value) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(value);
  }

  function deliver(name, payload) {
    var forName = handlers.get(name);
    if (!forName) return;
    Array.from(forName.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: name, id: entry[0], payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  function removeHandler(event, id) {
    var forName = handlers.get(event);
    if (!forName) return;
    forName.delete(id);
    if (forName.size === 0) handlers.delete(event);
  }

  function unlisten(event, id) {
    removeHandler(event, id);
    return invoke("plugin:event|unlisten", { event: event, eventId: id });
  }

  function listen(event, handler) {
    var id = nextId++;
    if (!handlers.has(event)) handlers.set(event, new Map());
    handlers.get(event).set(id, handler);
    return invoke("plugin:event|listen", { event: event, handler: id }).then(
      function () {
        return function () {
          return unlisten(event, id);
        };
      },
      function (error) {
        removeHandler(event, id);
        throw error;
      }
    );
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload });
  }

  // An object whose methods invoke the commands of one host service: `isVisible(args)` invokes
  // "plugin:<service>|is_visible" with `args`.
  function service(name, commands) {
    var calls = {};
    commands.forEach(function (command) {
      var method = command.replace(/_([a-z])/g, function (_, c) {
        return c.toUpperCase();
      });
      calls[method] = function (args) {
        return invoke("plugin:" + name + "|" + command, args);
      };
    });
    return calls;
  }

  // Defines `target[key]` as the value that `make` answers, made when the page first reads or replaces
  // it. A page uses few of the services, and making every method of every one at the start of each
  // document would keep the script engine's compilers busy (and their code in memory) for nothing.
  function later(target, key, make) {
    function settle(value) {
      Object.defineProperty(target, key, { value: value, writable: true, enumerable: true, configurable: true });
      return value;
    }
    Object.defineProperty(target, key, {
      get: function () {
        return settle(make());
      },
      set: settle,
      enumerable: true,
      configurable: true,
    });
  }

  // Defines `window.__TULVIK__[key]` as the methods of the host service `name`, made on first use.
  function addService(key, name, commands) {
    later(tulvik, key, function () {
      return service(name, commands);
    });
  }

  var tulvik = {};
  addService("app", "app", [
    "bundle_type", "host_version", "identifier", "name", "register_listener", "remove_listener",
    "supports_multiple_windows", "version",
  ]);
  tulvik.core = { invoke: invoke };
  tulvik.dpi = {};
  tulvik.event = { listen: listen, unlisten: unlisten, emit: emit };
  addService("image", "image", ["from_bytes", "from_path", "new", "rgba", "size"]);
  addService("menu", "menu", [
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
    "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
    "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
    "set_text", "text",
  ]);
  tulvik.mocks = {};
  addService("path", "path", [
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
  ]);
  addService("tray", "tray", [
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
    "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible",
  ]);
  addService("webview", "webview", [
    "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size",
  ]);
  // The methods of both, the very functions of `window` and `webview`.
  later(tulvik, "webviewWindow", function () {
    return Object.assign({}, tulvik.window, tulvik.webview);
  });
  addService("window", "window", [
    "activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "get_all_windows",
    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
    "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
    "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
    "scene_identifier", "theme", "title",
  ]);

  window.__TULVIK_INTERNALS__ = { answer: answer, event: deliver, addService: addService };
  window.__TULVIK__ = tulvik;
})();
