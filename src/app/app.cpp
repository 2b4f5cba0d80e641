#include "app/app.hpp"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "config/app_context.hpp"
#include "app/command_router.hpp"
#include "app/lifecycle.hpp"
#include "app/second_launch.hpp"
#include "host/app_builder.hpp"
#include "logging/file_log.hpp"
#include "platform/process.hpp"
#include "state/app_state.hpp"
#include "support/log.hpp"

namespace tulvik {

namespace {

// An internal failure at start-up: the message, then an abnormal end. No exit step runs.
[[noreturn]] void stop(std::string_view message) {
  log_line(message);
  std::abort();
}

// What the host takes from the application context. The page bytes are decoded once, here.
Result<HostConfig> host_config(const config::AppContext& context) {
  HostConfig host;
  host.name = context.config.product_name;
  host.identifier = context.config.identifier;
  host.windows = context.config.windows;
  for (const config::HostScript& script : context.scripts) host.scripts.emplace_back(script.source);
  for (const auto& [path, bytes] : context.assets.compressed) {
    auto page = context.assets.asset(path);
    if (!page) return page.take_error();
    host.assets.emplace(path, std::move(*page));
  }
  const config::WindowIcon& icon = context.default_window_icon;
  host.default_icon = {icon.width, icon.height, icon.rgba};
  for (const auto& scheme : context.config.plugins.at("deep-link").at("desktop").at("schemes")) {
    host.deep_link_schemes.push_back(scheme.get<std::string>());
  }
  return host;
}

}  // namespace

void run(std::vector<std::string> args) {
  init_file_logging();
  AppBuilder builder;
  builder.command_line(std::move(args));
  // The host services (single instance, shell, file dialog, file system, notification, opener, store,
  // HTTP, operating-system information, deep link, updater, process) come with the host, in that order
  // of registration, with their default settings; the router (app/command_router.hpp) knows them.
  // The program's state lives as long as the process; the host hands it out to no one.
  static AppState state;
  static std::optional<config::AppContext> context;  // set below, before any page can call
  builder.on_second_instance(handle_second_instance);
  builder.on_window_event(handle_window_event);
  builder.setup([](Host& host) { return setup_app(host, state); });
  builder.invoke_handler([](Host& host, HostServices& services, const CallOrigin& origin, Invocation call) {
    handle_invocation(context->access, host, state, services, origin, std::move(call));
  });

  auto built = config::build_app_context_on_thread();
  if (!built) stop(built.error());
  context.emplace(std::move(*built));

  auto config = host_config(*context);
  if (!config) stop(fmt::format("error while building application: {}", config.error()));
  auto app = builder.build(std::move(*config));
  if (!app) stop(fmt::format("error while building application: {}", app.error()));
  app->run([](Host& host, RunEvent event) { handle_run_event(host, state, event); });
}

}  // namespace tulvik
