/*
 * Ties the GTK application, windows, web context, trays and notifications into one host and
 * carries the process from build to exit. Building constructs the host and starts it; running it
 * then enters the application's loop, which first calls back into first_launch for setup and
 * Ready. Later launches arrive in second_launch and share the current link with the first. An exit
 * request is posted to the main thread, where begin_exit quits the loop, and run then delivers
 * Exit and ends the process.
 */
#include "host/gtk/gtk_host.hpp"

#include <glib-unix.h>
#include <libnotify/notify.h>

#include <csignal>
#include <cstdlib>

#include <fmt/format.h>

#include "host/deep_link.hpp"
#include "host/gtk/main_loop_watch.hpp"
#include "host/gtk/variant.hpp"
#include "host/gtk/web_context.hpp"
#include "host/install_layout.hpp"
#include "host/restart.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "support/log.hpp"

namespace tulvik::gtk {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// GLib calls this from the main loop, not in signal context, so it may post work. Keeping the
// source means a repeated signal is still caught, and begin_exit ignores it.
gboolean on_terminate(gpointer host) {
  static_cast<GtkHost*>(host)->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace
}  // namespace tulvik::gtk

namespace tulvik {

// The application on the GTK host.
struct App::Impl {
  std::unique_ptr<gtk::GtkHost> host;
};

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::App(App&&) noexcept = default;
App::~App() = default;
Host& App::host() { return *impl_->host; }
void App::run(RunEventHandler on_run_event) { impl_->host->run(std::move(on_run_event)); }

Result<App> AppBuilder::build(HostConfig config) {
  wait_for_replaced_instance();  // a restarted program claims the single instance only once it is free
  // Must precede the move into the host, whose constructor already copies the child stop grace out
  // of these settings.
  gtk::adjust_settings(config.settings);
  // The host lives on the heap because its callbacks capture its address; moving the App moves
  // only the pointer.
  auto host = std::make_unique<gtk::GtkHost>(std::move(args_), std::move(second_instance_),
                                        std::move(window_event_), std::move(setup_), std::move(invoke_),
                                        std::move(config));
  auto started = host->start();
  if (!started) return started.take_error();
  return App(std::make_unique<App::Impl>(App::Impl{std::move(host)}));
}

}  // namespace tulvik

namespace tulvik::gtk {

// Members are initialised in declaration order, not in the order written here, so config_ must
// stay declared before application_, trays_ and windows_, which read it.
GtkHost::GtkHost(std::vector<std::string> args, SecondInstanceHandler second_instance,
                 WindowEventHandler window_event, SetupHook setup, InvokeHandler invoke, HostConfig config)
    : second_instance_(std::move(second_instance)),
      setup_(std::move(setup)),
      config_(std::move(config)),
      application_(
          std::move(args), config_.identifier, config_.settings.timing.child_stop_grace, main_queue_,
          [this](const std::vector<std::string>& launch_args) { first_launch(launch_args); },
          [this](const std::vector<std::string>& launch_args, const std::string& cwd) {
            second_launch(launch_args, cwd);
          }),
      trays_(*this, main_queue_, fs::path(g_get_user_cache_dir()) / config_.identifier / "tray"),
      windows_(*this, *this, main_queue_, config_.scripts, std::move(window_event), std::move(invoke)) {}

Result<void> GtkHost::start() {
  auto data_dir = app_data_dir();
  if (!data_dir) return data_dir.take_error();
  // A launch that goes to a running instance ends inside this call, so the web context and windows
  // below are set up only by the instance that stays.
  if (auto started = application_.start(*data_dir); !started) return started;
  notify_init(config_.name.c_str());
  install_main_loop_watch();

  windows_.set_web_context(create_web_context(
      *data_dir / "webview", fs::path(g_get_user_cache_dir()) / config_.identifier, config_.assets));
  const RgbaImage& icon = config_.default_icon;
  if (!icon.rgba.empty()) {
    // The pixbuf borrows the pixels without copying and has no destroy function, so the caller's
    // bytes must outlive its use as the window icon. Rows are packed: a width of 32 gives a stride
    // of 128 bytes.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  g_unix_signal_add(SIGTERM, on_terminate, this);
  g_unix_signal_add(SIGINT, on_terminate, this);

  for (const WindowSpec& spec : config_.windows) {
    auto created = create_window(spec);
    if (!created) return created.take_error();
  }
  add_test_controls(*this);
  return {};
}

void GtkHost::run(RunEventHandler on_run_event) {
  // Stored before the loop starts, because first_launch delivers Ready from inside the call below.
  run_event_ = std::move(on_run_event);
  application_.run();  // this process's own command line first: first_launch, then the event loop
  if (run_event_) run_event_(*this, RunEvent::Exit);
  platform::end_this_program(exit_code_, config_.settings.timing.child_stop_grace);
}

// Runs inside the application's run before its loop turns, so nothing else is handled before setup.
void GtkHost::first_launch(const std::vector<std::string>& args) {
  // Recorded before the setup hook, so the hook can already read the link through
  // deep_link_current.
  current_link_ = launch_link(args, config_.deep_link_schemes);
  if (setup_) {
    Result<void> done = setup_(*this);
    if (!done) {
      logf("Failed to setup app: error encountered during setup hook: {}", done.error());
      std::abort();
    }
  }
  if (run_event_) run_event_(*this, RunEvent::Ready);
}

void GtkHost::second_launch(const std::vector<std::string>& args, const std::string& cwd) {
  if (std::optional<std::string> link = launch_link(args, config_.deep_link_schemes)) {
    current_link_ = link;
    if (open_url_handler_) open_url_handler_(*this, json::array({*link}).dump());
  }
  if (second_instance_) second_instance_(*this, args, cwd);
}

json GtkHost::deep_link_current() {
  // Becomes JSON null; with a link the answer is an array of one, the shape second_launch also
  // sends.
  if (!current_link_) return nullptr;
  return json::array({*current_link_});
}

void GtkHost::exit(int code) {
  post_to_main([this, code] { begin_exit(code); });
}

void GtkHost::begin_exit(int code) {
  // The first request wins: exit(3) followed by exit(0) ends with 3. The flag is set before
  // ExitRequested goes out, so a callback that calls exit again changes nothing.
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  if (run_event_) run_event_(*this, RunEvent::ExitRequested);
  application_.quit();
}

Error GtkHost::restart() {
  Result<platform::StartedProgram> program = platform::started_program();
  Result<void> started =
      program ? start_replacement(program->executable, program->args) : Result<void>(program.take_error());
  // Ends the process directly, without ExitRequested or Exit, so work tied to those events does
  // not run on a restart. The function returns only when the replacement could not be started, and
  // the program then carries on.
  if (started) platform::end_this_program(0, config_.settings.timing.child_stop_grace);
  logf("[startup] restart failed: {}", started.error());
  return context("restart failed", started.error());
}

Result<void> GtkHost::open_url(std::string_view url) {
  GError* error = nullptr;
  // GIO needs a terminated string, which a view does not promise.
  std::string uri(url);
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  Error failure = fail(error->message);
  g_error_free(error);
  return failure;
}

Result<void> GtkHost::notify(std::string_view title, std::string_view body) {
  // Lets one caller at a time into libnotify through this host.
  std::lock_guard lock(notify_mutex_);
  std::string title_text(title), body_text(body);
  NotifyNotification* notification = notify_notification_new(title_text.c_str(), body_text.c_str(), nullptr);
  GError* error = nullptr;
  bool shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (shown) return {};
  Error failure = fail(error->message);
  g_error_free(error);
  return failure;
}

Result<fs::path> GtkHost::app_data_dir() {
  auto base = platform::roaming_data_dir();
  if (!base) return fail("app data dir unresolved");
  return *base / config_.identifier;
}

Result<fs::path> GtkHost::resource_dir() { return install_layout().resource_dir; }

Result<void> GtkHost::emit_checked(std::string_view event, const nlohmann::ordered_json& payload) {
  // The task owns its copies of the name and payload, as the caller's view may be gone when it
  // runs. Success here says nothing about delivery.
  main_queue_.run_on_main([this, event = std::string(event), payload] { windows_.deliver_event(event, payload); });
  return {};
}

Result<void> GtkHost::listen(std::string_view window_label, std::string_view event, int64_t handler) {
  windows_.listen(window_label, event, handler);
  return {};
}

Result<void> GtkHost::unlisten(std::string_view window_label, std::string_view event, int64_t handler) {
  windows_.unlisten(window_label, event, handler);
  return {};
}

}  // namespace tulvik::gtk
