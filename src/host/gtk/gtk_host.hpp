// The GTK implementation of Host and App. Windows, web views and the listener tables live on the main
// thread; calls from other threads post their work there (see host/host.hpp).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/app_builder.hpp"
#include "host/gtk/main_queue.hpp"
#include "host/gtk/tray_host_watch.hpp"
#include "host/gtk/tray_icon.hpp"
#include "host/gtk/web_window.hpp"
#include "platform/instance_lock.hpp"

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
  bool has_window(std::string_view label) override;
  Result<void> window_action(std::string_view label, WindowAction action) override;
  Result<void> create_window(const WindowSpec& spec) override;
  Result<void> open_url(std::string_view url) override;
  Result<void> notify(std::string_view title, std::string_view body) override;
  Result<void> create_tray_icon(TrayIconSpec spec) override;
  bool has_tray_host() override;
  void on_tray_host_change(TrayHostHandler handler) override;
  void on_open_url(OpenUrlHandler handler) override { open_url_handler_ = std::move(handler); }
  void exit(int code) override;
  Error restart() override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> resource_dir() override;
  void post_to_main(std::function<void()> fn) override;

  // HostServices. Events are delivered to a window only while its page listens to them.
  Result<void> listen(std::string_view window_label, std::string_view event, int64_t handler) override;
  Result<void> unlisten(std::string_view window_label, std::string_view event, int64_t handler) override;
  nlohmann::json deep_link_current() override;

 protected:
  Result<void> emit_checked(std::string_view event, const nlohmann::ordered_json& payload) override;

 private:
  friend class WebWindow;
  friend class PageReply;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Runs `fn` now when called on the main thread, so that an answer or an event made there reaches the
  // page without another turn of the event loop; else posts it there. Either way the page gets what
  // one thread hands over in the order it was handed over.
  void on_main(std::function<void()> fn);
  // Takes the instance lock, or hands this launch to the instance that holds it and ends the process
  // with the status that instance answers. When the lock cannot be made, logs why and goes on without.
  void claim_single_instance(const std::filesystem::path& data_dir);
  // A launch handed over through the instance lock, called on the lock's thread: handled on the main
  // thread like one that comes over the session bus, and answered once it has been.
  int take_handed_over_launch(platform::LaunchRequest request);
  // g_application_run over the process's arguments.
  int run_application();
  // The "command-line" signal: this process's own arguments, or a second launch's.
  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self);
  void first_launch(const std::vector<std::string>& args);
  void second_launch(const std::vector<std::string>& args, const std::string& cwd);
  void apply_action(std::string_view label, WindowAction action);
  void deliver_event(std::string_view event, const nlohmann::ordered_json& payload);
  void begin_exit(int code);
  // The watch of tray hosts, started on first use.
  TrayHostWatch& tray_host_watch();

  // Called by WebWindow on the main thread.
  void on_close_requested(WebWindow& window, bool* keep_open);
  void on_destroyed(const std::string& label);
  void on_page_call(WebWindow& window, std::string_view message, PageReply page_reply);

  std::vector<std::string> args_;
  SecondInstanceHandler second_instance_;
  WindowEventHandler window_event_;
  SetupHook setup_;
  InvokeHandler invoke_;
  RunEventHandler run_event_;
  HostConfig config_;
  std::thread::id main_thread_;
  MainQueue main_queue_;

  std::unique_ptr<platform::InstanceLock> instance_lock_;
  GtkApplication* application_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows_;  // main thread only
  std::map<std::string, std::unique_ptr<TrayIcon>, std::less<>> trays_;     // main thread only
  std::unique_ptr<TrayHostWatch> tray_hosts_;                                // main thread only
  TrayHostHandler tray_host_handler_;                                        // main thread only
  OpenUrlHandler open_url_handler_;                                          // main thread only
  std::optional<std::string> current_link_;                                  // main thread only

  std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;  // the windows' labels, for calls from any thread

  std::mutex notify_mutex_;
  bool exiting_ = false;
  int exit_code_ = 0;
};

}  // namespace tulvik::gtk
