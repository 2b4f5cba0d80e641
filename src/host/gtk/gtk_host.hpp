// The GTK implementation of Host and App: the program's lifecycle (its first launch, second launches,
// exit and restart) on parts that each own one concern: the application and its single-instance claim
// (application.hpp), the windows and their pages' calls (window_set.hpp) and the tray icons
// (tray_icons.hpp). Calls from other threads post their work to the main thread (see host/host.hpp).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/app_builder.hpp"
#include "host/gtk/application.hpp"
#include "host/gtk/main_queue.hpp"
#include "host/gtk/tray_icons.hpp"
#include "host/gtk/window_set.hpp"

namespace tulvik::gtk {

class GtkHost final : public Host, public HostServices {
 public:
  GtkHost(std::vector<std::string> args, SecondInstanceHandler second_instance,
          WindowEventHandler window_event, SetupHook setup, InvokeHandler invoke, HostConfig config);

  // Claims the single instance (a second launch ends in here, before it opens a display), initialises
  // the toolkit, then the web context and the configured windows.
  Result<void> start();

  // See App::run.
  [[noreturn]] void run(RunEventHandler on_run_event);

  // Host
  bool has_window(std::string_view label) override { return windows_.has(label); }
  Result<void> window_action(std::string_view label, WindowAction action) override {
    return windows_.act(label, action);
  }
  Result<void> create_window(const WindowSpec& spec) override { return windows_.create(spec); }
  Result<void> open_url(std::string_view url) override;
  Result<void> notify(std::string_view title, std::string_view body) override;
  Result<void> create_tray_icon(TrayIconSpec spec) override { return trays_.create(std::move(spec)); }
  bool has_tray_host() override { return trays_.has_tray_host(); }
  void on_tray_host_change(TrayHostHandler handler) override { trays_.on_tray_host_change(std::move(handler)); }
  void on_open_url(OpenUrlHandler handler) override { open_url_handler_ = std::move(handler); }
  void exit(int code) override;
  Error restart() override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> resource_dir() override;
  const Settings& settings() override { return config_.settings; }
  void post_to_main(std::function<void()> fn) override { main_queue_.post(std::move(fn)); }

  // HostServices. Events are delivered to a window only while its page listens to them.
  Result<void> listen(std::string_view window_label, std::string_view event, int64_t handler) override;
  Result<void> unlisten(std::string_view window_label, std::string_view event, int64_t handler) override;
  nlohmann::json deep_link_current() override;

 protected:
  Result<void> emit_checked(std::string_view event, const nlohmann::ordered_json& payload) override;

 private:
  void first_launch(const std::vector<std::string>& args);
  void second_launch(const std::vector<std::string>& args, const std::string& cwd);
  void begin_exit(int code);

  SecondInstanceHandler second_instance_;
  SetupHook setup_;
  RunEventHandler run_event_;
  HostConfig config_;
  MainQueue main_queue_;
  Application application_;
  TrayIcons trays_;
  WindowSet windows_;

  OpenUrlHandler open_url_handler_;           // main thread only
  std::optional<std::string> current_link_;   // main thread only

  std::mutex notify_mutex_;
  bool exiting_ = false;
  int exit_code_ = 0;
};

}  // namespace tulvik::gtk
