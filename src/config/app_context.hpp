// The application context: the program's whole configuration, built once at start-up from constants
// and the build settings (config/build_settings.hpp) and handed to the host, which creates the main
// window from it, gives the host services their settings, serves the embedded page, injects the script
// interfaces into every page and checks every invocation against the access authority.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/access_authority.hpp"
#include "config/embedded_assets.hpp"
#include "config/window_icon.hpp"
#include "host/host.hpp"
#include "support/semver.hpp"
#include "support/result.hpp"

namespace tulvik::config {

struct AppConfig {
  std::string product_name;  // "Tulvik"
  std::string version;       // "0.1.19"
  std::string identifier;    // "com.tulvikai.desktop"
  // The windows the host creates at start-up: the main window, hidden, on the web service's start page.
  std::vector<WindowSpec> windows;
  // The capabilities in force, by identifier. There is no content security policy and no isolation
  // page: pages talk to the host directly.
  std::vector<std::string> capabilities;
  // Service name to its settings, in this order: "deep-link" ({"desktop": {"schemes": ["tulvik"]}}) and
  // "updater" (`active`, `dialog`, `endpoints`, `pubkey`).
  nlohmann::ordered_json plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// One of the host's scripts, injected into every page in the context's order.
struct HostScript {
  std::string_view name;    // "core", "deep-link", ...
  std::string_view source;  // JavaScript, in constant data
};

struct AppContext {
  AppConfig config;
  EmbeddedAssets assets;
  WindowIcon default_window_icon;
  PackageInfo package;
  access::AccessAuthority access;
  std::vector<HostScript> scripts;  // the core interface first, then one per host service
};

// Builds the context around `assets`. Reads no file or environment variable. Fails only when a
// constant does not parse (the version, the remote-origin pattern).
Result<AppContext> build_app_context(EmbeddedAssets assets);

// Builds the context with `embedded_assets()` on a thread of its own with a large stack and waits for
// it. Fails with "unable to create thread with 8MiB stack: {system error}" or with the build's error;
// start-up then stops the process with that text on standard error.
Result<AppContext> build_app_context_on_thread();

}  // namespace tulvik::config
