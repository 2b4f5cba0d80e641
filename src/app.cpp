#include "app.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "config/build_settings.hpp"
#include "dispatch.hpp"
#include "host/gtk/gtk_app.hpp"
#include "lifecycle.hpp"
#include "logging/file_log.hpp"
#include "state/app_state.hpp"
#include "support/log.hpp"

namespace tulvik {

namespace {

[[noreturn]] void stop(std::string_view message) {
  log_line(message);
  std::abort();
}

// Stand-in for the application context until the configuration module provides it.
gtk::AppConfig host_config() {
  gtk::AppConfig config;
  config.name = "Tulvik";
  config.identifier = "com.tulvikai.desktop";
  WindowSpec main;
  main.label = "main";
  main.url = fmt::format("{}/?source=desktop", config::kWebBaseUrl);
  main.title = "Tulvik";
  main.width = 1280;
  main.height = 800;
  main.min_width = 700;
  main.min_height = 500;
  main.visible = false;
  main.user_agent =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) TulvikDesktop/0.1.0 "
      "Safari/605.1.15";
  config.windows.push_back(main);
  return config;
}

void route_call(Host& host, const CallOrigin& origin, Invocation invocation) {
  std::string prefix = fmt::format("{}/", config::kWebBaseUrl);
  bool allowed = origin.window_label == "main" && (origin.local || origin.url.rfind(prefix, 0) == 0);
  if (!allowed) {
    invocation.reply->send(fail(fmt::format("Command {} not allowed by ACL", invocation.command)));
    return;
  }
  auto reply = invocation.reply;
  std::string command = invocation.command;
  if (!dispatch_command(host, std::move(invocation))) {
    reply->send(fail(fmt::format("Command {} not found", command)));
  }
}

}  // namespace

void run() {
  init_file_logging();
  gtk::AppBuilder builder;
  static AppState state;
  builder.manage(state);
  builder.on_window_event(handle_window_event);
  builder.setup(setup_app);
  builder.invoke_handler(route_call);
  auto app = builder.build(host_config());
  if (!app) stop(fmt::format("error while building application: {}", app.error()));
  app->run(handle_run_event);
}

}  // namespace tulvik
