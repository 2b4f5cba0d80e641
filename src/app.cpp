/*
 * Builds the GTK application from a fixed window configuration and answers the calls its pages
 * make. `run` hands the state and the callbacks to the builder, builds the application and gives
 * control to its event loop. Page calls then arrive in route_call, which checks where they come
 * from, handles the three event commands itself and passes the rest to dispatch_command.
 */
#include "app.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "config/build_settings.hpp"
#include "dispatch.hpp"
#include "host/gtk/gtk_app.hpp"
#include "host/gtk/gtk_host.hpp"
#include "lifecycle.hpp"
#include "logging/file_log.hpp"
#include "resources/embedded.hpp"
#include "state/app_state.hpp"
#include "support/log.hpp"

namespace tulvik {

namespace {

// abort ends the process without running destructors or exit handlers, so the message is logged
// first.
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
  for (auto script : {resources::host_script_core_js(), resources::host_script_deep_link_js()}) {
    // The length is passed explicitly, so the script bytes need no terminating null.
    config.scripts.emplace_back(reinterpret_cast<const char*>(script.data()), script.size());
  }
  return config;
}

void route_call(Host& host, const CallOrigin& origin, Invocation invocation) {
  // The slash closes the base URL, so a longer host name that merely begins with the same text
  // does not match.
  std::string prefix = fmt::format("{}/", config::kWebBaseUrl);
  // The label and the origin both have to fit. rfind with position 0 tests the start of the URL
  // alone.
  bool allowed = origin.window_label == "main" && (origin.local || origin.url.rfind(prefix, 0) == 0);
  if (!allowed) {
    invocation.reply->send(fail(fmt::format("Command {} not allowed by ACL", invocation.command)));
    return;
  }
  // Reply and name are copied because the invocation is moved into dispatch_command, and both are
  // needed afterwards if that returns false.
  auto reply = invocation.reply;
  std::string command = invocation.command;
  if (command == "plugin:event|listen" || command == "plugin:event|unlisten") {
    auto& gtk_host = static_cast<gtk::GtkHost&>(host);
    std::string event = invocation.args.value("event", "");
    // The id is called "handler" when listening and "eventId" when unlistening; a missing one
    // reads as 0.
    int64_t id = invocation.args.value(command == "plugin:event|listen" ? "handler" : "eventId", int64_t{0});
    (void)(command == "plugin:event|listen" ? gtk_host.listen(origin.window_label, event, id)
                                            : gtk_host.unlisten(origin.window_label, event, id));
    reply->send(nlohmann::json(nullptr));
    return;
  }
  if (command == "plugin:event|emit") {
    auto emitted = host.emit(invocation.args.value("event", ""), invocation.args.value("payload", nlohmann::json()));
    reply->send(emitted ? Result<nlohmann::json>(nullptr) : Result<nlohmann::json>(emitted.take_error()));
    return;
  }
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
